#include "service/DeliveryLinks.h"

#include <syslog.h>

#include <exception>

#include "config/SiteFolders.h"
#include "log/uAdminLog.h"
#include "log/uCommLog.h"
#include "server/ServerAnswer.h"
#include "service/XService.h"
#include "util/Text.h"
#include "util/uLogFile.h"
#include "util/zDate.h"

namespace velm {
namespace {

constexpr auto kQuietPollEntryEvery = std::chrono::hours(1);
constexpr const char* kDeliveredText = "Processing complete";

}  // namespace

void JobBookkeeping::SetSite(const std::string& site, bool quiet_idle) {
  site_ = site;
  quiet_idle_ = quiet_idle;
}

// An instruction's entries, and those of the others of its group, wait for
// the group's end (Flush): one commit of the log for all of them.
void JobBookkeeping::At(const std::string& instruction) {
  AdminLog().SetInstruction(instruction);
  if (!instruction.empty()) ComLog().BeginGroup();
}

void JobBookkeeping::Info(const std::string& text) {
  ComLog().Info("", text);
}

void JobBookkeeping::Error(const std::string& text) {
  ComLog().Error("", text);
}

void JobBookkeeping::SiteError(const std::string& text) {
  ComLog().LogSiteMessage(text, kLogSourceNone, true);
}

// The row takes the transactions and errors of a group in one edit (Flush);
// the entries go to the log (and errors to the error file and the journal) now.
void JobBookkeeping::Delivered() {
  ComLog().Info("", kDeliveredText);
  ++delivered_;
}

void JobBookkeeping::Failed(const std::string& text) {
  ComLog().Error("SetJobStatus", text);
  ++errors_;
  last_error_ = text;
}

// The log's entries, then the row; a failure of one does not keep the other
// from being written. Counts the row could not take wait for the next Flush.
void JobBookkeeping::Flush() {
  std::exception_ptr failure;
  try {
    ComLog().CommitGroup();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    if (job_.RecordOutcomes(delivered_, kDeliveredText, errors_, last_error_)) {
      delivered_ = errors_ = 0;
      last_error_.clear();
    }
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

void JobBookkeeping::PollStarted() {
  announced_ = true;
  if (quiet_idle_) {
    const auto now = std::chrono::steady_clock::now();
    auto it = last_poll_entries_.find(site_);
    if (it != last_poll_entries_.end() && now - it->second < kQuietPollEntryEvery) {
      announced_ = false;
    } else {
      last_poll_entries_[site_] = now;
    }
  }
  if (announced_) ComLog().Info("", "Downloading distribution files");
}

void JobBookkeeping::PollEnded(int files) {
  if (!announced_ && files > 0) ComLog().Info("", "Downloading distribution files");
  if (announced_ || files > 0) ComLog().Info("", "Download complete");
}

// The log table or the row could not take an entry (a full disk, a database
// gone): the journal and, when it can be written, the error file say so.
void JobBookkeeping::Unrecorded(const std::string& what) noexcept {
  const std::string text = "Not recorded in the job's log or row: " + what;
  try {
    AdminLog().Report(LOG_ERR, text);
  } catch (...) {
  }
  try {
    LogError("Bookkeeping", site_, text, -1, 2);
  } catch (...) {
  }
}

CentralLink::Answer ServerLink::Acknowledge(const std::string& site, const std::string& name,
                                            const std::string& error_text,
                                            std::string& answer_text) {
  answer_text.clear();
  try {
    server_.ReportComplete(site, name, error_text);
    return Answer::kAccepted;
  } catch (const EEraseInstruction& e) {
    answer_text = e.what();
    return Answer::kErase;
  } catch (const EServerAnswer& e) {
    answer_text = e.what();
    return Answer::kRefused;
  } catch (const std::exception& e) {
    answer_text = e.what();
    return Answer::kUnreachable;
  }
}

CentralLink::Answer ServerLink::Download(const std::string& site,
                                         const std::function<bool(const std::string&)>& skip,
                                         bool& listing_cut, std::string& answer_text) {
  answer_text.clear();
  listing_cut = false;
  try {
    server_.DownloadFiles(
        site, server_name_(), SiteDistribFolder(site),
        [&listing_cut](int taken, int listed) {
          listing_cut = true;
          ComLog().Info("", "Listing cut: " + IntToStr(taken) + " of " + IntToStr(listed) +
                                " files taken, the rest wait for the next cycle");
        },
        skip);
    return Answer::kAccepted;
  } catch (const EServerStop& e) {
    answer_text = e.what();
    return Answer::kStop;
  } catch (const EServerAnswer& e) {
    answer_text = e.what();
    return Answer::kRefused;
  } catch (const std::exception& e) {
    answer_text = e.what();
    return Answer::kUnreachable;
  }
}

int64_t SystemClock::Millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The process's clock, so that a test's moved clock moves the back-off too.
int64_t SystemClock::Now() {
  return NowEpochMs() / 1000;
}

}  // namespace velm
