/*
 * Folds each cycle's report and the site's instruction lives into the operator's status, turns it
 * into line text, and keeps that text in a file. NextSiteStatus starts from the previous status:
 * it resets the day's counts on a new local day, counts this cycle's ends, updates the listing
 * fields, rebuilds the held list through HeldNow, and recounts waiting and in_sent.
 * EncodeSiteStatus writes a fixed first line, then key=value lines, with held entries as
 * tab-separated fields. DecodeSiteStatus reads that back and skips what it does not recognise.
 * SiteStatusWriter loads the earlier file once, and Record rewrites it only when the encoded text
 * differs from what was last written or read.
 */
#include "distribution/SiteStatus.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "distribution/LineText.h"
#include "util/AtomicFile.h"
#include "util/FileOps.h"
#include "util/Paths.h"
#include "util/zDate.h"

namespace velm {
namespace {

// The same tag names the temps that EraseDeadProcessTemps removes and the temp suffix AtomicFile
// writes, so leftovers from a dead process are found by it.
constexpr const char* kTempTag = "-status";
// DecodeSiteStatus rejects any text whose first line is not exactly this.
constexpr const char* kFirstLine = "site-status 1";

// Yields 0 for no digits, zero or a negative value: "42x" gives 42, "-5" gives 0, "abc" gives 0.
int64_t Number(const std::string& text) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str() && value > 0 ? value : 0;
}

// n tabs give n+1 fields and empty fields are kept, so "a\t\tb" gives "a", "" and "b", and an
// empty line gives one empty field.
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// Matches against HeldKindName itself, so encoding and decoding share one set of names; an unknown
// name returns false and leaves `kind` as it was.
bool KindOf(const std::string& name, HeldInstruction::Kind& kind) {
  for (const auto k : {HeldInstruction::Kind::kPostponed, HeldInstruction::Kind::kFailing,
                       HeldInstruction::Kind::kDropped}) {
    if (name == HeldKindName(k)) {
      kind = k;
      return true;
    }
  }
  return false;
}

const HeldInstruction* Find(const std::vector<HeldInstruction>& held, const std::string& name,
                            HeldInstruction::Kind kind) {
  for (const HeldInstruction& h : held) {
    if (h.name == name && h.kind == kind) return &h;
  }
  return nullptr;
}

// What the lives say is held; a dropped instruction is known from the cycle's
// report only, and counts its drops across cycles here.
std::vector<HeldInstruction> HeldNow(const std::vector<HeldInstruction>& before,
                                     const SiteDelivery::Report& report,
                                     const std::map<std::string, InstructionLife>& lives,
                                     int64_t now) {
  std::vector<HeldInstruction> held;
  for (const auto& [name, life] : lives) {
    HeldInstruction h;
    h.name = name;
    h.reason = life.reason;
    h.since = life.failing_since;
    h.next_attempt = life.next_attempt;
    h.attempts = life.attempts;
    // A moved postponed life is not held; a life counts as failing only after at least one
    // attempt, in one of these three states; every other life is skipped.
    if (life.state == LifeState::kPostponed && !life.moved) {
      h.kind = HeldInstruction::Kind::kPostponed;
    } else if (life.attempts > 0 &&
               (life.state == LifeState::kInSent || life.state == LifeState::kMade ||
                life.state == LifeState::kFailed)) {
      h.kind = HeldInstruction::Kind::kFailing;
    } else {
      continue;
    }
    held.push_back(std::move(h));
  }
  // Each drop adds one to the count the previous status held and keeps its first time: an earlier
  // entry with 2 attempts becomes 3, with the same `since`.
  for (const auto& [name, missing] : report.dropped) {
    HeldInstruction h;
    h.kind = HeldInstruction::Kind::kDropped;
    h.name = name;
    h.reason = "Data file " + missing + " did not arrive";
    const HeldInstruction* earlier = Find(before, name, h.kind);
    h.since = earlier ? earlier->since : now;
    h.attempts = (earlier ? earlier->attempts : 0) + 1;
    held.push_back(std::move(h));
  }
  // A dropped instruction not listed again in this cycle is still owed.
  for (const HeldInstruction& h : before) {
    // With no answered listing this cycle, nothing has said the drop is over, so the entry is
    // carried as it was; an answered listing that did not drop it again, or a life for that name,
    // ends it.
    if (h.kind == HeldInstruction::Kind::kDropped && report.dropped.count(h.name) == 0 &&
        report.listing != SiteDelivery::Report::Listing::kAnswered && lives.count(h.name) == 0) {
      held.push_back(h);
    }
  }
  return held;
}

}  // namespace

const char* HeldKindName(HeldInstruction::Kind kind) {
  switch (kind) {
    case HeldInstruction::Kind::kPostponed:
      return "postponed";
    case HeldInstruction::Kind::kFailing:
      return "failing";
    case HeldInstruction::Kind::kDropped:
      return "dropped";
  }
  // Reached only for a value outside the enum; KindOf never matches the empty name.
  return "";
}

SiteStatus NextSiteStatus(const SiteStatus& before, const std::string& site,
                          const SiteDelivery::Report& report,
                          const std::map<std::string, InstructionLife>& lives, int64_t now) {
  // Starting from `before` keeps the last delivery, failure and listing fields when this cycle
  // brings none.
  SiteStatus status = before;
  status.site = site;
  const std::string today = StatusDayOf(now);
  // The reset comes before this cycle's ends are counted, so ends in the first cycle of a new day
  // count for that day.
  if (status.day != today) {
    status.day = today;
    status.delivered = 0;
    status.failed = 0;
  }
  for (const SiteDelivery::Report::Ended& end : report.ended) {
    // An end without a time of its own is dated now.
    const int64_t at = end.at > 0 ? end.at : now;
    if (end.outcome.empty()) {
      ++status.delivered;
      status.delivery_at = at;
      status.delivery_instruction = end.name;
    } else {
      ++status.failed;
      status.failure_at = at;
      status.failure_instruction = end.name;
      status.failure_text = end.outcome;
    }
  }
  switch (report.listing) {
    case SiteDelivery::Report::Listing::kAnswered:
      status.listing_at = now;
      status.listing_failing_since = 0;
      status.listing_error.clear();
      break;
    case SiteDelivery::Report::Listing::kFailed:
      // Consecutive failed listings keep the first failure's time; kNone changes nothing.
      if (status.listing_failing_since == 0) status.listing_failing_since = now;
      status.listing_error = report.listing_text;
      break;
    case SiteDelivery::Report::Listing::kNone:
      break;
  }
  status.held = HeldNow(before.held, report, lives, now);
  // Both counts are rebuilt from the lives each time, never carried over.
  status.waiting = 0;
  status.in_sent = 0;
  for (const auto& [name, life] : lives) {
    if (life.moved && life.state == LifeState::kInSent) ++status.in_sent;
    // A postponed life is in neither count, so it shows only among the held.
    if (!life.moved && (life.state == LifeState::kWaiting || life.state == LifeState::kPrinting))
      ++status.waiting;
  }
  return status;
}

std::string SiteStatusFile(const std::string& logs_folder, const std::string& job_code,
                           const std::string& site) {
  // No separator is added, so `logs_folder` must end in "/".
  return logs_folder + job_code + ".sites/" + site + ".status";
}

std::string EncodeSiteStatus(const SiteStatus& s) {
  std::string text = std::string(kFirstLine) + "\n";
  const auto line = [&text](const char* key, const std::string& value) {
    text += std::string(key) + "=" + EscapeLineText(value) + "\n";
  };
  const auto number = [&line](const char* key, int64_t value) { line(key, std::to_string(value)); };
  line("site", s.site);
  line("day", s.day);
  number("delivered", s.delivered);
  number("failed", s.failed);
  number("waiting", s.waiting);
  number("in_sent", s.in_sent);
  number("listing_at", s.listing_at);
  number("listing_failing_since", s.listing_failing_since);
  line("listing_error", s.listing_error);
  number("delivery_at", s.delivery_at);
  line("delivery_instruction", s.delivery_instruction);
  number("failure_at", s.failure_at);
  line("failure_instruction", s.failure_instruction);
  line("failure_text", s.failure_text);
  for (const HeldInstruction& h : s.held) {
    // DecodeSiteStatus keeps a held line only when it splits into exactly these six fields in this
    // order.
    text += std::string("held=") + HeldKindName(h.kind) + "\t" + EscapeLineText(h.name) + "\t" +
            std::to_string(h.since) + "\t" + std::to_string(h.next_attempt) + "\t" +
            std::to_string(h.attempts) + "\t" + EscapeLineText(h.reason) + "\n";
  }
  return text;
}

bool DecodeSiteStatus(const std::string& text, SiteStatus& status) {
  std::istringstream lines(text);
  std::string line;
  // On a false return `status` is left untouched.
  if (!std::getline(lines, line) || line != kFirstLine) return false;
  SiteStatus s;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    // The key ends at the first '=', so a value may itself contain '='.
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string raw = line.substr(eq + 1);
    if (key == "held") {
      const std::vector<std::string> f = SplitTabs(raw);
      HeldInstruction h;
      // A malformed held line is skipped silently rather than failing the whole decode.
      if (f.size() != 6 || !KindOf(f[0], h.kind)) continue;
      h.name = UnescapeLineText(f[1]);
      h.since = Number(f[2]);
      h.next_attempt = Number(f[3]);
      h.attempts = static_cast<int>(Number(f[4]));
      h.reason = UnescapeLineText(f[5]);
      s.held.push_back(std::move(h));
      continue;
    }
    // Unknown keys are ignored, and a repeated key keeps its last value.
    const std::string value = UnescapeLineText(raw);
    if (key == "site") s.site = value;
    if (key == "day") s.day = value;
    if (key == "delivered") s.delivered = static_cast<int>(Number(value));
    if (key == "failed") s.failed = static_cast<int>(Number(value));
    if (key == "waiting") s.waiting = static_cast<int>(Number(value));
    if (key == "in_sent") s.in_sent = static_cast<int>(Number(value));
    if (key == "listing_at") s.listing_at = Number(value);
    if (key == "listing_failing_since") s.listing_failing_since = Number(value);
    if (key == "listing_error") s.listing_error = value;
    if (key == "delivery_at") s.delivery_at = Number(value);
    if (key == "delivery_instruction") s.delivery_instruction = value;
    if (key == "failure_at") s.failure_at = Number(value);
    if (key == "failure_instruction") s.failure_instruction = value;
    if (key == "failure_text") s.failure_text = value;
  }
  // Assigned only after the whole text is read, so a failed decode never leaves a partial status.
  status = std::move(s);
  return true;
}

bool LoadSiteStatus(const std::string& path, SiteStatus& status) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A read error counts as no status.
  return !in.bad() && DecodeSiteStatus(text, status);
}

SiteStatusWriter::SiteStatusWriter(std::string site, std::string path)
    : site_(std::move(site)), path_(std::move(path)) {
  // Clears temps that dead processes left before this writer makes its own.
  EraseDeadProcessTemps(path_, kTempTag);
  // A file naming another site is discarded; `written_` then stays empty, so the first Record
  // writes the file.
  if (LoadSiteStatus(path_, status_) && status_.site == site_) {
    written_ = EncodeSiteStatus(status_);
  } else {
    status_ = SiteStatus();
  }
}

void SiteStatusWriter::Record(const SiteDelivery::Report& report,
                              const std::map<std::string, InstructionLife>& lives, int64_t now) {
  status_ = NextSiteStatus(status_, site_, report, lives, now);
  const std::string text = EncodeSiteStatus(status_);
  // An unchanged status causes no write.
  if (text == written_) return;
  ForceDir(ExtractFolder(path_));
  AtomicFile file(path_, ProcessTempSuffix(kTempTag), 0644);
  file.Write(text);
  file.Commit(AtomicFile::Policy::kReplace, AtomicFile::Durability::kUnsynced);
  // Set only after Commit returns, so if the write raises, the next Record compares against the
  // old text and tries again.
  written_ = text;
}

std::string StatusDayOf(int64_t seconds) {
  // Local time, so the day's counts roll over at local midnight.
  return LocalTimeText(seconds, "%Y-%m-%d");
}

}  // namespace velm
