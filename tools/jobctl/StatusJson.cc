#include "StatusJson.h"

#include <cstdio>

#include "TextOut.h"

namespace velm::jobctl {
namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : ValidUtf8(text)) {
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

template <typename Item, typename ToJson>
std::string Array(const std::vector<Item>& items, ToJson to_json) {
  std::string out;
  for (const Item& item : items) out += (out.empty() ? "" : ",") + to_json(item);
  return "[" + out + "]";
}

// A moment as the tables hold it; null when it never happened.
std::string Moment(const std::string& date, const std::string& time) {
  if (date.empty()) return "null";
  return Object().Text("date", date).Text("time", time).Json();
}

std::string SiteJson(const SiteStatus& site) {
  const SiteDay& day = site.today;
  const Failure& failure = day.last_failure;
  return Object()
      .Text("site", site.site)
      .Number("delivered", day.delivered)
      .Number("failed", day.failed)
      .Number("waiting_distrib", site.waiting_distrib)
      .Number("waiting_sent", site.waiting_sent)
      .Add("last_listing", Moment(day.last_listing_date, day.last_listing_time))
      .Add("last_delivery", Moment(day.last_delivery_date, day.last_delivery_time))
      .Add("last_failure", failure.instruction.empty()
                               ? "null"
                               : Object()
                                     .Text("instruction", failure.instruction)
                                     .Text("date", failure.date)
                                     .Text("time", failure.time)
                                     .Text("text", failure.text)
                                     .Json())
      .Json();
}

std::string EntryJson(const LogEntry& entry) {
  return Object()
      .Text("date", entry.date)
      .Text("time", entry.time)
      .Text("level", entry.level)
      .Text("site", entry.site)
      .Text("process", entry.process)
      .Text("user", entry.user)
      .Text("message", entry.message)
      .Json();
}

}  // namespace

std::string JobJson(const JobStatus& job) {
  Object heartbeat;
  heartbeat.Text("date", job.active_date).Text("time", job.active_time);
  heartbeat.Add("age_seconds",
                job.heartbeat_age_secs ? std::to_string(*job.heartbeat_age_secs) : "null");
  heartbeat.Flag("stale", job.stale);
  return Object()
      .Text("code", job.code)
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
      .Add("sites", Array(job.sites, SiteJson))
      .Add("log", Array(job.log, EntryJson))
      .Json();
}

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
