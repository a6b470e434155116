/*
 * Simulates a disk with two views: current_, which reads see, and durable_, which survives a power
 * loss. Each change applies to current_ at once and is queued in journal_. Flush makes durable, in
 * order, every queued change up to the last one touching the folder, changes to other folders
 * included. PowerLoss keeps only a prefix of the queue and resets current_ to durable_.
 */
#include "SimDisk.h"

#include <algorithm>
#include <utility>

namespace velm::sim {
namespace {

const std::string* Find(const std::map<std::string, SimDisk::Folder>& state,
                        const std::string& folder, const std::string& name) {
  const auto f = state.find(folder);
  if (f == state.end()) return nullptr;
  const auto it = f->second.find(name);
  return it == f->second.end() ? nullptr : &it->second;
}

}  // namespace

bool SimDisk::Has(const std::string& folder, const std::string& name) const {
  return Read(folder, name) != nullptr;
}

const std::string* SimDisk::Read(const std::string& folder, const std::string& name) const {
  return Find(current_, folder, name);
}

std::vector<std::string> SimDisk::Names(const std::string& folder) const {
  std::vector<std::string> names;
  const auto f = current_.find(folder);
  if (f == current_.end()) return names;
  for (const auto& [name, content] : f->second) names.push_back(name);
  return names;
}

bool SimDisk::DurablyHas(const std::string& folder, const std::string& name) const {
  return DurableRead(folder, name) != nullptr;
}

const std::string* SimDisk::DurableRead(const std::string& folder, const std::string& name) const {
  return Find(durable_, folder, name);
}

// A put creates a missing folder entry, and a rename of an absent name changes nothing.
void SimDisk::Apply(std::map<std::string, Folder>& state, const Change& change) {
  switch (change.kind) {
    case Change::kPut:
      state[change.folder][change.name] = change.content;
      return;
    case Change::kErase:
      state[change.folder].erase(change.name);
      return;
    case Change::kRename: {
      Folder& from = state[change.folder];
      const auto it = from.find(change.name);
      if (it == from.end()) return;
      std::string content = std::move(it->second);
      from.erase(it);
      state[change.to][change.name] = std::move(content);
      return;
    }
  }
}

void SimDisk::Record(Change change) {
  Apply(current_, change);
  journal_.push_back(std::move(change));
}

void SimDisk::Put(const std::string& folder, const std::string& name, const std::string& content) {
  Record({Change::kPut, folder, name, "", content});
}

void SimDisk::Erase(const std::string& folder, const std::string& name) {
  // Erase and Rename record nothing for an absent name, so the journal holds only changes that
  // took effect.
  if (Has(folder, name)) Record({Change::kErase, folder, name, "", ""});
}

void SimDisk::Rename(const std::string& from, const std::string& name, const std::string& to) {
  if (Has(from, name)) Record({Change::kRename, from, name, to, ""});
}

// For a journal of [put A, put B, put A], Flush("B") finds last = 2, makes the first two changes
// durable and leaves the third queued.
void SimDisk::Flush(const std::string& folder) {
  ++flushes_;
  size_t last = 0;
  for (size_t i = 0; i < journal_.size(); ++i) {
    if (journal_[i].folder == folder || journal_[i].to == folder) last = i + 1;
  }
  for (size_t i = 0; i < last; ++i) Apply(durable_, journal_[i]);
  journal_.erase(journal_.begin(), journal_.begin() + static_cast<std::ptrdiff_t>(last));
}

size_t SimDisk::PowerLoss(size_t kept) {
  // Clamped, so asking to keep more than is queued loses nothing.
  kept = std::min(kept, journal_.size());
  for (size_t i = 0; i < kept; ++i) Apply(durable_, journal_[i]);
  const size_t lost = journal_.size() - kept;
  journal_.clear();
  current_ = durable_;
  return lost;
}

}  // namespace velm::sim
