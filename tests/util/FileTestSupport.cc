/*
 * Runs test code in a forked child and returns the text it produced through a pipe. MessageInChild
 * builds on RunInChild, and Listed gives ListFiles a non-empty list so tests can see that
 * ListFiles clears it before filling it.
 */
#include "util/FileTestSupport.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/TestSupport.h"
#include "util/FolderWalk.h"
#include "util/VelmError.h"

namespace velm::test {

long ElapsedMs(std::chrono::steady_clock::time_point since) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - since)
                               .count());
}

std::string RunInChild(const std::function<std::string()>& fn, bool unprivileged) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string out;
    // The group is set before the user, because once the user is no longer root the process can no
    // longer change its group.
    if (unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
      out = "cannot drop privileges";
    } else {
      out = fn();
    }
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  // The parent closes its write end so that read reaches end-of-file once the child has exited.
  close(fds[1]);
  std::string result;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return result;
}

std::string MessageInChild(const std::function<void()>& fn) {
  return RunInChild([&] { return MessageOf<EVelmError>(fn); }, true);
}

void OpenToOthers(const std::string& folder) {
  chmod(folder.c_str(), 0755);
}

std::vector<std::string> Listed(const std::string& folder, const std::string& mask, bool hidden) {
  std::vector<std::string> list{"stale entry"};
  ListFiles(folder, mask, "NAME", hidden, list);
  return list;
}

}  // namespace velm::test
