#include "DeliveryCounts.h"

#include <optional>

#include "util/zFunc.h"

namespace velm::jobctl {
namespace {

// Messages of the job, as the log stores them (upper-cased).
const char kProcessing[] = "PROCESSING FILE: ";
const char kDevCode[] = " DEVCODE:";  // the table drops the blank after an empty code
const char kPrinted[] = "REPORT PRINTED TO: ";
const char kInterfaceFile[] = "INTERFACE FILE CREATED: ";
const char kComplete[] = "PROCESSING COMPLETE";
const char kOutputError[] = "ERROR:";  // the error text the instruction was acknowledged with
const char kDownloading[] = "DOWNLOADING DISTRIBUTION FILES";
const char kDownloaded[] = "DOWNLOAD COMPLETE";
const char kStarted[] = "STARTED ";
const char kStopped[] = "STOPPED";

bool StartsWith(const std::string& text, const char* prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The entries from "Processing file" up to the next instruction, listing or
// start. Output entries say the report went out even when the
// acknowledgement failed after it (it is sent again from sent/); an error
// text the instruction was acknowledged with says it failed.
struct Attempt {
  std::string site, instruction;
  std::string date, time;  // of its last entry
  bool output = false;
  bool complete = false;
  bool error = false;
  std::optional<std::string> output_error;
  std::string first_error;

  std::optional<bool> Delivered() const {
    if (output_error) return false;
    if (output || complete) return true;
    if (error) return false;
    return std::nullopt;  // still running, or cut short by a stop
  }

  void Take(const LogEntry& entry) {
    date = entry.date;
    time = entry.time;
    const std::string& msg = entry.message;
    if (StartsWith(msg, kPrinted) || StartsWith(msg, kInterfaceFile)) {
      output = true;
    } else if (msg == kComplete) {
      // Only before an error: a later one belongs to re-acknowledging sent/.
      if (!error) complete = true;
    } else if (entry.level == "2") {
      if (StartsWith(msg, kOutputError) && !output_error) {
        output_error = msg.substr(sizeof(kOutputError) - 1);
      } else if (!error) {
        first_error = msg;
      }
      error = true;
    }
  }
};

class Reader {
 public:
  void Take(const LogEntry& entry) {
    Writer& writer = writers_[entry.process];
    const std::string site = Trim(entry.site);
    if (!site.empty() && site != writer.site) {
      Close(writer);
      writer.site = site;
    }
    const std::string& msg = entry.message;
    if (StartsWith(msg, kProcessing)) {
      Close(writer);
      std::string name = msg.substr(sizeof(kProcessing) - 1);
      const size_t dev = name.rfind(kDevCode);
      if (dev != std::string::npos) name.erase(dev);
      writer.attempt.emplace();
      writer.attempt->site = writer.site;
      writer.attempt->instruction = name;
      writer.attempt->Take(entry);
      return;
    }
    if (msg == kDownloading || StartsWith(msg, kStarted) || msg == kStopped) {
      Close(writer);
      return;
    }
    if (msg == kDownloaded && !site.empty()) {
      SiteDay& day = days_[site];
      day.last_listing_date = entry.date;
      day.last_listing_time = entry.time;
      return;
    }
    if (writer.attempt) {
      writer.attempt->Take(entry);
      if (writer.attempt->complete) Close(writer);
    }
  }

  std::map<std::string, SiteDay> Finish() {
    for (auto& [process, writer] : writers_) Close(writer);
    for (const auto& [key, delivered] : outcomes_) {
      SiteDay& day = days_[key.first];
      ++(delivered ? day.delivered : day.failed);
    }
    return days_;
  }

 private:
  struct Writer {
    std::string site;
    std::optional<Attempt> attempt;
  };

  void Close(Writer& writer) {
    if (!writer.attempt) return;
    const Attempt attempt = *writer.attempt;
    writer.attempt.reset();
    const std::optional<bool> delivered = attempt.Delivered();
    if (!delivered) return;
    outcomes_[{attempt.site, attempt.instruction}] = *delivered;
    SiteDay& day = days_[attempt.site];
    if (*delivered) {
      day.last_delivery_date = attempt.date;
      day.last_delivery_time = attempt.time;
    } else {
      day.last_failure = {attempt.instruction, attempt.date, attempt.time,
                          attempt.output_error ? *attempt.output_error : attempt.first_error};
    }
  }

  std::map<std::string, Writer> writers_;  // by process: a restart starts afresh
  std::map<std::pair<std::string, std::string>, bool> outcomes_;  // delivered
  std::map<std::string, SiteDay> days_;
};

}  // namespace

std::map<std::string, SiteDay> CountDeliveries(const std::vector<LogEntry>& entries) {
  Reader reader;
  for (const LogEntry& entry : entries) reader.Take(entry);
  return reader.Finish();
}

std::string LoggedSite(const std::string& site) {
  return Trim(site).substr(0, 6);
}

}  // namespace velm::jobctl
