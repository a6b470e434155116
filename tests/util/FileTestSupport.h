// Helpers of the file tests: children that act as another account, and
// listings that show what a walk left.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velm::test {

long ElapsedMs(std::chrono::steady_clock::time_point since);

// Runs `fn` in a child process and returns the text it produced. With
// `unprivileged`, a root test run drops to "nobody" first, so that file
// permissions apply as they do to the service account.
std::string RunInChild(const std::function<std::string()>& fn, bool unprivileged);
// The EVelmError message `fn` raises in an unprivileged child.
std::string MessageInChild(const std::function<void()>& fn);
// Lets an unprivileged child reach the folder.
void OpenToOthers(const std::string& folder);

// ListFiles into a list that held a stale entry before.
std::vector<std::string> Listed(const std::string& folder, const std::string& mask, bool hidden);

}  // namespace velm::test
