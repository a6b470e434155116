/*
 * Checks the user-message routines by what they visibly do: text on standard error, the exit code
 * of the process, the state of the status window, and the result of running another program. A "|"
 * in a message is expected to become a line break, so "a|b" shows as "a\nb". Calls that end the
 * process or read the terminal run inside death tests, in a child process. The status functions
 * share one window state, and each test leaves the window hidden.
 */
#include "util/UserMessages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/EventLoop.h"
#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(ErrMsgDeathTest, TypeZeroEndsTheProcessWith255) {
  // The threadsafe style runs the child by starting the test binary again instead of forking the
  // current process, so an EventLoop or state left by earlier tests does not follow it into the
  // child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ErrMsg("Cannot start|no root folder", 0), testing::ExitedWithCode(255),
              "Cannot start\nno root folder");
}

TEST(ErrMsg, ReportingTypesWriteStandardErrorSilentTypesNothing) {
  // Types 1 to 4 are expected to report. Each one is captured on its own, so output from one type
  // cannot satisfy the check for another.
  for (int type : {1, 2, 3, 4}) {
    testing::internal::CaptureStderr();
    ErrMsg("first|second", type);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("first\nsecond"), std::string::npos) << "type " << type << ": " << out;
  }
  // Type 5, type 7 and the out-of-range values above and below must print nothing, so the capture
  // has to be exactly empty.
  for (int type : {5, 7, 99, -1}) {
    testing::internal::CaptureStderr();
    ErrMsg("should not appear", type);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "type " << type;
  }
}

TEST(ErrMsg, TypeSixShowsStatusWhileTheLoopRuns) {
  EventLoop loop;
  bool fired = false;
  bool visible_then = false;
  std::string text_then;
  // The probe records only its first call, taking a snapshot of the status window. The test never
  // runs the loop itself, so the snapshot can only happen if ErrMsg turns the loop while its
  // message is up.
  Timer probe(
      loop,
      [&] {
        if (fired) return;
        fired = true;
        visible_then = StatusVisible();
        text_then = StatusText();
      },
      300, true);
  testing::internal::CaptureStderr();
  ErrMsg("Saved|All done", 6);
  testing::internal::GetCapturedStderr();
  // The window was visible with the joined text while the call ran, and it is gone after the call
  // returns, so type 6 shows the status only for the duration of the call.
  EXPECT_TRUE(fired);
  EXPECT_TRUE(visible_then);
  EXPECT_EQ(text_then, "Saved\nAll done");
  EXPECT_FALSE(StatusVisible());
}

TEST(StatusWindow, ShowKeepsTextUpdateChangesIt) {
  // Standard error is captured for the whole test because showing the status also writes its text
  // there, as the checks at the end show.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(StatusVisible());
  EXPECT_FALSE(StatusCancelled());
  ShowStatus("Working");
  EXPECT_TRUE(StatusVisible());
  EXPECT_EQ(StatusTitle(), "Status");
  EXPECT_EQ(StatusText(), "Working");
  // A second ShowStatus while the window is up changes nothing: neither the text nor the stderr
  // output.
  ShowStatus("Ignored while shown");
  EXPECT_EQ(StatusText(), "Working");
  // UpdateStatus splits at "|", with the first part as the title and the rest as the text.
  // ShowStatus leaves the title at "Status".
  UpdateStatus("Download|3 files");
  EXPECT_EQ(StatusTitle(), "Download");
  EXPECT_EQ(StatusText(), "3 files");
  EXPECT_FALSE(StatusCancelled());
  HideStatus();
  EXPECT_FALSE(StatusVisible());
  EXPECT_FALSE(StatusCancelled());
  // Updating while the window is hidden opens it, and without a "|" the title falls back to
  // "Status".
  UpdateStatus("Opens a window");
  EXPECT_TRUE(StatusVisible());
  EXPECT_EQ(StatusTitle(), "Status");
  HideStatus();
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("Working"), std::string::npos);
  EXPECT_EQ(out.find("Ignored while shown"), std::string::npos);
}

TEST(ConfirmMsgDeathTest, NoWithoutTerminalAnswerFromTerminal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With stdin taken from /dev/null there is no terminal to ask, so ConfirmMsg must answer no. The
  // exit code carries the answer out of the child: 1 for yes, 0 for no.
  EXPECT_EXIT(
      {
        std::freopen("/dev/null", "r", stdin);
        std::exit(ConfirmMsg("Proceed?") ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
  // Each answer is typed through a pseudo-terminal, so stdin is a real terminal: bytes written to
  // the master side arrive as input on the slave, which replaces stdin. Exit code 3 marks a failed
  // setup, and it can never match the expected 0 or 1.
  for (const auto& [answer, code] :
       {std::pair{"y\n", 1}, std::pair{"Yes\n", 1}, std::pair{"n\n", 0}, std::pair{"\n", 0}}) {
    // Both "y" and "Yes" count as yes, while "n" and a bare newline count as no. The prompt must
    // reach stderr with each "|" part on its own line, and the "?" is escaped because the pattern
    // is a regex.
    EXPECT_EXIT(
        {
          const int master = posix_openpt(O_RDWR | O_NOCTTY);
          if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::_Exit(3);
          const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
          if (slave < 0 || dup2(slave, STDIN_FILENO) < 0) std::_Exit(3);
          const std::string a = answer;
          if (write(master, a.data(), a.size()) != static_cast<ssize_t>(a.size())) std::_Exit(3);
          std::exit(ConfirmMsg("Proceed?|Really?") ? 1 : 0);
        },
        testing::ExitedWithCode(code), "Proceed\\?\nReally\\?")
        << answer;
  }
}

TEST(RunAndWait, RunsInTheProgramFolderWithOneArgument) {
  test::TempDir dir;
  const std::string script = dir / "tool.sh";
  // The script sleeps before it writes, so if RunAndWait returned early, out.txt would still be
  // missing. The script records the working folder, then the number of arguments and the first
  // argument.
  test::WriteFile(
      script, "#!/bin/sh\nsleep 0.2\npwd > out.txt\nprintf '%s|%s\\n' \"$#\" \"$1\" >> out.txt\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  // The argument holds spaces, a semicolon and a command substitution. Getting back exactly one
  // argument with that literal text shows it reached the program as one word, without any shell
  // expanding it.
  EXPECT_TRUE(RunAndWait(script, "two words; $(rm -rf x)", 1));
  // The wait is over only when the program has ended, so its output is complete.
  char real[4096];
  // Resolving the temporary path keeps the comparison correct where that path goes through a link,
  // since the child reports the folder it actually runs in.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  EXPECT_EQ(test::ReadFile(dir / "out.txt"), std::string(real) + "\n1|two words; $(rm -rf x)\n");

  // A missing program and an argument of 600 characters both give false instead of raising.
  EXPECT_FALSE(RunAndWait(dir / "missing-program", "x", 1));
  EXPECT_FALSE(RunAndWait(script, std::string(600, 'a'), 1));
}

}  // namespace
}  // namespace velm
