#include "StatusMetrics.h"

#include <functional>
#include <optional>

#include "TextOut.h"

namespace velm::jobctl {
namespace {

std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char c : ValidUtf8(text)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

using Labels = std::vector<std::pair<std::string, std::string>>;

// One metric family: its HELP and TYPE lines, then a sample per call.
class Family {
 public:
  Family(std::string& out, const std::string& name, const std::string& type,
         const std::string& help)
      : out_(out), name_(name) {
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const Labels& labels, int64_t value) {
    std::string text;
    for (const auto& [key, label] : labels)
      text += (text.empty() ? "" : ",") + key + "=\"" + LabelValue(label) + "\"";
    out_ += name_ + "{" + text + "} " + std::to_string(value) + "\n";
  }

 private:
  std::string& out_;
  std::string name_;
};

template <typename Value>
void EachJob(std::string& out, const StatusSnapshot& snapshot, const std::string& name,
             const std::string& type, const std::string& help, Value value) {
  Family family(out, name, type, help);
  for (const JobStatus& job : snapshot.jobs) {
    const std::optional<int64_t> v = value(job);
    if (v) family.Sample({{"job", job.code}}, *v);
  }
}

// Calls `sample` with the family, the labels of each site and the site.
void EachSite(const StatusSnapshot& snapshot,
              const std::function<void(const Labels&, const SiteStatus&)>& sample) {
  for (const JobStatus& job : snapshot.jobs) {
    for (const SiteStatus& site : job.sites) sample({{"job", job.code}, {"site", site.site}}, site);
  }
}

Labels With(Labels labels, const std::string& key, const std::string& value) {
  labels.emplace_back(key, value);
  return labels;
}

}  // namespace

std::string StatusMetrics(const StatusSnapshot& snapshot) {
  std::string out;
  EachJob(out, snapshot, "velm_job_up", "gauge",
          "Whether the process named by the job row's PID is running on this machine (1) or not "
          "(0).",
          [](const JobStatus& job) { return std::optional<int64_t>(job.running ? 1 : 0); });
  EachJob(out, snapshot, "velm_job_heartbeat_age_seconds", "gauge",
          "Seconds since the job row's last sign of life (ACTIVEDATE, ACTIVETIME).",
          [](const JobStatus& job) { return job.heartbeat_age_secs; });
  EachJob(out, snapshot, "velm_job_heartbeat_stale", "gauge",
          "Whether the last sign of life is older than three run intervals (1) or not (0).",
          [](const JobStatus& job) { return std::optional<int64_t>(job.stale ? 1 : 0); });
  EachJob(out, snapshot, "velm_job_run_interval_seconds", "gauge",
          "The job's run interval in seconds (RUNSECS).",
          [](const JobStatus& job) { return std::optional<int64_t>(job.run_secs); });
  EachJob(out, snapshot, "velm_job_errors_total", "counter",
          "Errors the job counted since it was started (ERRORTOTAL).",
          [](const JobStatus& job) { return std::optional<int64_t>(job.errors); });
  EachJob(out, snapshot, "velm_job_transactions_total", "counter",
          "Units of work the job counted since it was started (TRANTOTAL).",
          [](const JobStatus& job) { return std::optional<int64_t>(job.transactions); });

  {
    Family family(out, "velm_instructions_total", "counter",
                  "Instructions carried out today, by outcome of their last attempt; starts "
                  "again from 0 each day.");
    EachSite(snapshot, [&](const Labels& labels, const SiteStatus& site) {
      family.Sample(With(labels, "outcome", "delivered"), site.today.delivered);
      family.Sample(With(labels, "outcome", "failed"), site.today.failed);
    });
  }
  {
    Family family(out, "velm_site_waiting", "gauge",
                  "Instruction files waiting: to be carried out (distrib) or to be acknowledged "
                  "again (sent).");
    EachSite(snapshot, [&](const Labels& labels, const SiteStatus& site) {
      family.Sample(With(labels, "folder", "distrib"), site.waiting_distrib);
      family.Sample(With(labels, "folder", "sent"), site.waiting_sent);
    });
  }
  {
    Family family(out, "velm_site_last_listing_timestamp_seconds", "gauge",
                  "When the central server last answered a listing for the site today (Unix "
                  "time).");
    EachSite(snapshot, [&](const Labels& labels, const SiteStatus& site) {
      const auto at = EpochOf(site.today.last_listing_date, site.today.last_listing_time);
      if (at) family.Sample(labels, *at);
    });
  }
  {
    Family family(out, "velm_last_delivery_timestamp_seconds", "gauge",
                  "When an instruction of the site was last delivered today (Unix time).");
    EachSite(snapshot, [&](const Labels& labels, const SiteStatus& site) {
      const auto at = EpochOf(site.today.last_delivery_date, site.today.last_delivery_time);
      if (at) family.Sample(labels, *at);
    });
  }
  return out;
}

}  // namespace velm::jobctl
