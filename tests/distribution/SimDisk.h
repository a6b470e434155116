// An in-memory file system that keeps what a journalled Linux one keeps: a
// change is seen at once and stays volatile until a folder it touches is
// flushed; the flush makes it and every earlier change durable (the journal
// commits in order). A power loss keeps the durable state and some prefix of
// the changes after it; a killed process loses nothing the kernel took.
//
// Folders are keys ending in "/"; they are created durably at once (the job
// creates each one once, and the file written into it is flushed with it).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velm::sim {

class SimDisk {
 public:
  using Folder = std::map<std::string, std::string>;  // name -> content

  bool Has(const std::string& folder, const std::string& name) const;
  // nullptr when there is no such file.
  const std::string* Read(const std::string& folder, const std::string& name) const;
  // The names in `folder`, in byte order.
  std::vector<std::string> Names(const std::string& folder) const;
  bool DurablyHas(const std::string& folder, const std::string& name) const;
  const std::string* DurableRead(const std::string& folder, const std::string& name) const;

  void Put(const std::string& folder, const std::string& name, const std::string& content);
  void Erase(const std::string& folder, const std::string& name);
  // Moves `name` from one folder to the other (replacing what is there), as
  // one change; nothing when it is not there.
  void Rename(const std::string& from, const std::string& name, const std::string& to);
  void Flush(const std::string& folder);
  // The changes not yet durable survive up to the `kept`-th (cut to their
  // number); the others are lost. Returns how many were lost.
  size_t PowerLoss(size_t kept);
  size_t Volatile() const { return journal_.size(); }
  size_t flushes() const { return flushes_; }

  void MakeFolder(const std::string& folder) { folders_.insert(folder); }
  bool IsFolder(const std::string& folder) const { return folders_.count(folder) != 0; }

 private:
  struct Change {
    enum Kind { kPut, kErase, kRename } kind;
    std::string folder, name, to, content;
  };
  static void Apply(std::map<std::string, Folder>& state, const Change& change);
  void Record(Change change);

  std::map<std::string, Folder> durable_;
  std::map<std::string, Folder> current_;
  std::vector<Change> journal_;
  std::set<std::string> folders_;
  size_t flushes_ = 0;
};

}  // namespace velm::sim
