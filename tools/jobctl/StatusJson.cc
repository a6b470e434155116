/*
 * Writes the status document as JSON text by direct string concatenation, with no JSON library.
 * Quoted escapes each string. Object appends "key":value members in the order they are added and
 * trusts each value to be valid JSON already. Array joins the JSON of each item of a vector. The
 * per-site, per-held-instruction, per-entry and verdict writers feed JobJson, and StatusJson wraps
 * all the jobs with the snapshot's date, time and table. A moment that never happened, such as an
 * empty date or zero seconds, is written as null rather than as an empty object.
 */
#include "StatusJson.h"

#include <cstdio>

#include "TextOut.h"

namespace velm::jobctl {
namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : AsUtf8(text)) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Members are written in the order added.
class Object {
 public:
  // The value is inserted verbatim, so callers must pass text that is already JSON (a quoted
  // string, a number, true, false, null, an object or an array). Keys are not checked for
  // duplicates. A comma is written only from the second member onward.
  Object& Add(const std::string& key, const std::string& json) {
    body_ += (body_.empty() ? "" : ",") + Quoted(key) + ":" + json;
    return *this;
  }
  Object& Text(const std::string& key, const std::string& text) { return Add(key, Quoted(text)); }
  Object& Number(const std::string& key, int64_t value) { return Add(key, std::to_string(value)); }
  Object& Flag(const std::string& key, bool value) { return Add(key, value ? "true" : "false"); }
  std::string Json() const { return "{" + body_ + "}"; }

 private:
  std::string body_;
};

// An empty vector gives "[]". The items are joined with commas, with no comma before the first.
template <typename Item, typename ToJson>
std::string Array(const std::vector<Item>& items, ToJson to_json) {
  std::string out;
  for (const Item& item : items) out += (out.empty() ? "" : ",") + to_json(item);
  return "[" + out + "]";
}

// A moment as the tables hold it; null when it never happened.
std::string Moment(const std::string& date, const std::string& time) {
  // Only the date decides null: a row with a date but an empty time still gives an object whose
  // time is "".
  if (date.empty()) return "null";
  return Object().Text("date", date).Text("time", time).Json();
}

// A moment kept as seconds since the epoch; null when it never happened.
Object At(int64_t seconds) {
  // Returns the Object itself rather than its JSON, so that SiteJson can add members such as text
  // or instruction after date, time and unix.
  return Object()
      .Text("date", DateOfEpoch(seconds))
      .Text("time", TimeOfEpoch(seconds))
      .Number("unix", seconds);
}
std::string AtJson(int64_t seconds) {
  // Zero or a negative value counts as never, so an epoch value of 0 is written as null and never
  // as 1970.
  return seconds > 0 ? At(seconds).Json() : "null";
}

// A held instruction has since and next_attempt, which are each null when 0; attempts is written
// as a plain number.
std::string HeldJson(const HeldInstruction& h) {
  return Object()
      .Text("instruction", h.name)
      .Text("state", HeldKindName(h.kind))
      .Text("reason", h.reason)
      .Add("since", AtJson(h.since))
      .Add("next_attempt", AtJson(h.next_attempt))
      .Number("attempts", h.attempts)
      .Json();
}

// Writes one site. Each of last_listing, listing_failing, last_delivery and last_failure is null
// when its seconds value is 0. When set, each is the At object (date, time, unix) with that
// event's own extra members added.
std::string SiteJson(const SiteView& site) {
  const SiteStatus& s = site.status;
  return Object()
      .Text("site", site.site)
      .Number("delivered", site.delivered)
      .Number("failed", site.failed)
      .Flag("known", site.known)
      .Number("waiting", s.waiting)
      .Number("in_sent", s.in_sent)
      .Number("files_distrib", site.files_distrib)
      .Number("files_sent", site.files_sent)
      .Add("held", Array(s.held, HeldJson))
      .Add("last_listing", AtJson(s.listing_at))
      .Add("listing_failing", s.listing_failing_since > 0
                                  ? At(s.listing_failing_since).Text("text", s.listing_error).Json()
                                  : "null")
      .Add("last_delivery",
           s.delivery_at > 0 ? At(s.delivery_at).Text("instruction", s.delivery_instruction).Json()
                             : "null")
      .Add("last_failure", s.failure_at > 0 ? At(s.failure_at)
                                                  .Text("instruction", s.failure_instruction)
                                                  .Text("text", s.failure_text)
                                                  .Json()
                                            : "null")
      .Json();
}

// Writes every field of a log entry as a string except id, which is a number. The message is
// written as stored in the log.
std::string EntryJson(const LogEntry& entry) {
  return Object()
      .Number("id", entry.id)
      .Text("date", entry.date)
      .Text("time", entry.time)
      .Text("level", entry.level)
      .Text("site", entry.site)
      .Text("process", entry.process)
      .Text("user", entry.user)
      .Text("message", entry.message)
      .Json();
}

// Writes the verdict. The since and reason members appear only for Verdict::kFailing; every other
// verdict has just state and text.
std::string VerdictJson(const JobStatus& job) {
  Object verdict;
  verdict.Text("state", VerdictName(job.verdict)).Text("text", job.verdict_text);
  if (job.verdict == Verdict::kFailing)
    verdict.Add("since", AtJson(job.failing_since)).Text("reason", job.failing_reason);
  return verdict.Json();
}

}  // namespace

// Writes one job row. The heartbeat age is null when heartbeat_age_secs holds no value.
// last_transaction is null when the transaction date is empty. last_error is null only when both
// the error date and the error text are empty, so a text without a date still gives an object with
// "date":"".
std::string JobJson(const JobStatus& job) {
  Object heartbeat;
  heartbeat.Text("date", job.active_date).Text("time", job.active_time);
  heartbeat.Add("age_seconds",
                job.heartbeat_age_secs ? std::to_string(*job.heartbeat_age_secs) : "null");
  heartbeat.Flag("stale", job.stale);
  return Object()
      .Text("code", job.code)
      .Add("verdict", VerdictJson(job))
      .Text("status", job.status)
      .Text("server_name", job.server_name)
      .Text("pid", job.pid)
      .Flag("running", job.running)
      .Flag("stop_requested", job.stop_requested)
      .Number("run_secs", job.run_secs)
      .Add("heartbeat", heartbeat.Json())
      .Add("started", Moment(job.start_date, job.start_time))
      .Add("last_transaction", job.transaction_date.empty()
                                   ? "null"
                                   : Object()
                                         .Text("date", job.transaction_date)
                                         .Text("time", job.transaction_time)
                                         .Text("text", job.transaction_text)
                                         .Json())
      .Number("transactions", job.transactions)
      .Add("last_error", job.error_date.empty() && job.error_text.empty()
                             ? "null"
                             : Object()
                                   .Text("date", job.error_date)
                                   .Text("time", job.error_time)
                                   .Text("text", job.error_text)
                                   .Json())
      .Number("errors", job.errors)
      .Add("last_good_run", AtJson(job.last_good_run))
      .Add("sites", Array(job.sites, SiteJson))
      .Add("log", Array(job.log, EntryJson))
      .Number("routine_entries_hidden", job.routine_hidden)
      .Json();
}

// Writes the whole document. The trailing newline is part of the returned text.
std::string StatusJson(const StatusSnapshot& snapshot) {
  return Object()
             .Text("date", snapshot.date)
             .Text("time", snapshot.time)
             .Text("table", snapshot.table)
             .Add("jobs", Array(snapshot.jobs, JobJson))
             .Json() +
         "\n";
}

}  // namespace velm::jobctl
