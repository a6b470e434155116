/*
 * Checks that ServiceControl hands SIGTERM and SIGINT to the handler given to Start on a thread
 * other than the main one, that a process still running when its hard deadline passes is ended
 * with kExitStopTimeout and a "did not stop in time" message, and that calling Finish before the
 * deadline lets it exit normally. The last case checks that NotifyReady, NotifyStatus and
 * NotifyStopping send datagrams to the socket named by NOTIFY_SOCKET, and send nothing once that
 * variable is unset.
 */
#include "platform/ServiceControl.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velm {
namespace {

using namespace std::chrono_literals;

// Each case runs in a forked child (a death test), which has one thread only:
// a stop signal sent to the process can then reach nothing but the control thread.

TEST(ServiceControlDeathTest, StopSignalsReachTheHandlerOnTheControlThread) {
  // The "fast" style forks and runs the statement directly in the child, with no re-executed
  // binary, so the child is the one-threaded process the cases rely on.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int sig : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          const pthread_t main_thread = pthread_self();
          std::atomic<int> got{0};
          std::atomic<bool> other_thread{false};
          ServiceControl control;
          control.Start([&](int s) {
            // Stored before got, so once the main thread sees got set, other_thread already holds
            // the handler's answer.
            other_thread = !pthread_equal(pthread_self(), main_thread);
            got = s;
          });
          kill(getpid(), sig);  // blocked here: only the control thread takes it
          for (int i = 0; i < 200 && got == 0; ++i) std::this_thread::sleep_for(10ms);
          control.Finish();
          _exit(got == sig && other_thread ? 0 : 10);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The handler does nothing and Finish is never called, so the 5 s sleep outlasts the 300 ms
// deadline; the expected exit code and message can only come from ServiceControl ending the
// process.
TEST(ServiceControlDeathTest, ProcessThatDoesNotStopInTimeIsEnded) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ServiceControl control;
        control.SetHardDeadline(300ms);
        control.Start([](int) {});
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(5s);
        _exit(0);
      },
      ::testing::ExitedWithCode(kExitStopTimeout), "did not stop in time");
}

// Finish comes within the 500 ms deadline and the process then sleeps a full second past it, so
// exit code 0 shows that Finish called the deadline off.
TEST(ServiceControlDeathTest, FinishingBeforeTheDeadlineLetsTheProcessEndNormally) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        ServiceControl control;
        control.SetHardDeadline(500ms);
        std::atomic<int> got{0};
        control.Start([&](int s) { got = s; });
        kill(getpid(), SIGTERM);
        for (int i = 0; i < 200 && got == 0; ++i) std::this_thread::sleep_for(10ms);
        control.Finish();
        std::this_thread::sleep_for(1s);
        _exit(got == SIGTERM ? 0 : 10);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ServiceNotifyTest, MessagesReachTheNotifySocket) {
  // The path includes the pid so concurrent runs do not collide, and a stale socket left at the
  // path is unlinked so bind can succeed.
  const std::string path = "/tmp/velm-notify-" + std::to_string(getpid()) + ".sock";
  unlink(path.c_str());
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // A one-second receive timeout makes a missing datagram end the read loop instead of blocking
  // the test.
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setenv("NOTIFY_SOCKET", path.c_str(), 1);

  NotifyReady("Started");
  NotifyStatus("Last error: line one\nline two");
  NotifyStopping();
  unsetenv("NOTIFY_SOCKET");
  // NOTIFY_SOCKET is unset here, so this call must neither fail nor add a fourth datagram.
  NotifyStatus("nowhere");  // without systemd: nothing, and no failure

  std::vector<std::string> got;
  char buf[512];
  for (int i = 0; i < 3; ++i) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.emplace_back(buf, n);
  }
  close(fd);
  unlink(path.c_str());
  // The line break in the status text arrives as a space.
  EXPECT_EQ(got, (std::vector<std::string>{"READY=1\nSTATUS=Started",
                                           "STATUS=Last error: line one line two", "STOPPING=1"}));
}

}  // namespace
}  // namespace velm
