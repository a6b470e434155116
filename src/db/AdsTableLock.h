// Table and record locks shared by every process that opens a table, held in
// a hidden lock file beside it ("." + table file name + ".lock") as
// open-file-description locks (F_OFD_SETLK): they vanish with the process that
// holds them, whatever way it ends.
//
// Byte 0 is the table: read-locked by every open, write-locked by an
// exclusive open. Byte N is the record with rowid N. Within this process the
// table objects of one table share one lock-file description, so their
// conflicts are decided here; a record locked by one of them is refused to
// the others just as one locked by another process is.
//
// The lock file is removed by the last user that closes it; openers check
// that the file they locked is still the one at the path, so none of them ever
// locks a file that is being removed.
#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace velm {

class AdsTableLock {
 public:
  enum class Use {
    kShared,     // an ordinary open
    kExclusive,  // an open that must be the only one
    kHold,       // exclusive, but lets later opens of this process through
  };

  // Registers one use of the table at `table_path`; raises the engine error
  // kTableInUse when it conflicts with a use here or in another process.
  AdsTableLock(const std::string& table_path, Use use);
  ~AdsTableLock();
  AdsTableLock(const AdsTableLock&) = delete;
  AdsTableLock& operator=(const AdsTableLock&) = delete;

  // False when another process or another user in this process holds it.
  bool TryLockRecord(int64_t rowid);
  void UnlockRecords();

  static std::string LockPathFor(const std::string& table_path);

  struct File;  // one lock file of this process (AdsTableLock.cc)

 private:
  void UnlockRecordsLocked();
  File* file_ = nullptr;
  Use use_;
  std::set<int64_t> records_;
};

}  // namespace velm
