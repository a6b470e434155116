// One running instance per installation: an exclusive flock on a file that
// also holds the holder's process id. The lock goes with the process (also
// when it is killed), so a stale file never blocks a start.
#pragma once

#include <string>

namespace velm {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();  // releases the lock (the file stays)
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  enum class Result { kTaken, kHeldByOther, kFailed };
  // Takes the lock on `path` (creating the file) and writes this process's
  // id into it. kHeldByOther: HolderPid() tells who; kFailed: Error() says why.
  Result Take(const std::string& path);
  // The process id written by the holder; 0 when unknown.
  long HolderPid() const { return holder_pid_; }
  const std::string& Error() const { return error_; }
  int ErrorCode() const { return error_code_; }  // the errno behind Error()

 private:
  int fd_ = -1;
  long holder_pid_ = 0;
  std::string error_;
  int error_code_ = 0;
};

}  // namespace velm
