/*
 * Renders a StatusSnapshot as Prometheus text exposition. StatusMetrics writes the job families
 * first, then the site families, into one string. Each family is opened by a Family object, which
 * writes its HELP and TYPE lines when it is built and appends one sample line per call, so a
 * family's samples stay together under its header. EachJob and EachSite walk the snapshot's jobs,
 * and the sites of each job, and build labels that start with the job code. Counter families pass
 * their raw values through the caller's CounterTotals, whose state lasts from one call to the
 * next, so the exported counters only grow for the life of that object.
 */
#include "StatusMetrics.h"

#include <functional>
#include <optional>
#include <vector>

#include "TextOut.h"

namespace velm::jobctl {
namespace {

// Escapes the three characters that the exposition format treats specially inside a quoted label
// value: backslash, double quote and newline. Every other byte of the AsUtf8 result is copied as
// is, so a site named a"b becomes a\"b.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char c : AsUtf8(text)) {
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

// Joins the pairs in their given order as key="value", separated by commas, inside braces. An
// empty list gives "{}", and {{"code","A"},{"site","B"}} gives {code="A",site="B"}.
std::string LabelText(const Labels& labels) {
  std::string text;
  for (const auto& [key, label] : labels)
    text += (text.empty() ? "" : ",") + key + "=\"" + LabelValue(label) + "\"";
  return "{" + text + "}";
}

// One metric family: its HELP and TYPE lines, then a sample per call.
class Family {
 public:
  // Writes the header at once, so building a Family starts the family in the output even if no
  // sample follows.
  Family(std::string& out, const std::string& name, const std::string& type,
         const std::string& help)
      : out_(out), name_(name) {
    out_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const Labels& labels, int64_t value) {
    out_ += name_ + LabelText(labels) + " " + std::to_string(value) + "\n";
  }
  const std::string& name() const { return name_; }

 private:
  // Refers into the caller's buffer, so a Family must not outlive the string it appends to.
  std::string& out_;
  std::string name_;
};

Labels JobLabels(const JobStatus& job) {
  return {{"code", job.code}};
}

// Takes the labels by value and returns the extended copy, which leaves the caller's base labels
// unchanged for the next sample.
Labels With(Labels labels, const std::string& key, const std::string& value) {
  labels.emplace_back(key, value);
  return labels;
}

// The value callback returns nullopt to leave a job out of the family. The HELP and TYPE lines are
// still written, so a family with no samples still appears.
void EachJob(std::string& out, const StatusSnapshot& snapshot, const std::string& name,
             const std::string& type, const std::string& help,
             const std::function<std::optional<int64_t>(const JobStatus&)>& value) {
  Family family(out, name, type, help);
  for (const JobStatus& job : snapshot.jobs) {
    const std::optional<int64_t> v = value(job);
    if (v) family.Sample(JobLabels(job), *v);
  }
}

// Visits every site of every job. The callback gets labels with the code and then the site, and
// may write several samples, one for each value of an extra label.
void EachSite(std::string& out, const StatusSnapshot& snapshot, const std::string& name,
              const std::string& type, const std::string& help,
              const std::function<void(Family&, const Labels&, const SiteView&)>& sample) {
  Family family(out, name, type, help);
  for (const JobStatus& job : snapshot.jobs) {
    for (const SiteView& site : job.sites)
      sample(family, With(JobLabels(job), "site", site.site), site);
  }
}

// Counts the site's held instructions of the given kind, giving 0 when none are held.
int Held(const SiteView& site, HeldInstruction::Kind kind) {
  int count = 0;
  for (const HeldInstruction& h : site.status.held) count += h.kind == kind ? 1 : 0;
  return count;
}

// Always returns a value, 1 or 0, so flag families have a sample for every job.
std::optional<int64_t> Flag(bool value) {
  return value ? 1 : 0;
}

void JobMetrics(std::string& out, const StatusSnapshot& snapshot, CounterTotals& totals) {
  EachJob(out, snapshot, "velm_job_ok", "gauge",
          "Whether the job's verdict is OK (1): running, a fresh heartbeat, nothing failing.",
          [](const JobStatus& job) { return Flag(job.verdict == Verdict::kOk); });
  EachJob(out, snapshot, "velm_job_up", "gauge",
          "Whether the process named by the job row's PID is running on this machine.",
          [](const JobStatus& job) { return Flag(job.running); });
  EachJob(out, snapshot, "velm_job_failing", "gauge",
          "Whether the running job reports a failure: its runs, a site's listing or an "
          "instruction held up.",
          [](const JobStatus& job) { return Flag(job.verdict == Verdict::kFailing); });
  EachJob(out, snapshot, "velm_job_failing_since_timestamp_seconds", "gauge",
          "Since when the job has been failing (Unix time); absent while it is not.",
          [](const JobStatus& job) -> std::optional<int64_t> {
            // Absent rather than 0 while the job is not failing, so the series disappears instead
            // of reporting a time.
            if (job.verdict != Verdict::kFailing) return std::nullopt;
            return job.failing_since;
          });
  EachJob(out, snapshot, "velm_job_last_success_timestamp_seconds", "gauge",
          "When a run of the job last went through without an error (Unix time).",
          [](const JobStatus& job) -> std::optional<int64_t> {
            // A time of 0 or less means no good run is recorded, and the series is left out.
            if (job.last_good_run <= 0) return std::nullopt;
            return job.last_good_run;
          });
  EachJob(out, snapshot, "velm_job_heartbeat_age_seconds", "gauge",
          "Seconds since the job row's last sign of life (ACTIVEDATE, ACTIVETIME).",
          [](const JobStatus& job) { return job.heartbeat_age_secs; });
  EachJob(out, snapshot, "velm_job_heartbeat_stale", "gauge",
          "Whether the last sign of life is older than three run intervals.",
          [](const JobStatus& job) { return Flag(job.stale); });
  EachJob(out, snapshot, "velm_job_run_interval_seconds", "gauge",
          "The job's run interval in seconds (RUNSECS).",
          [](const JobStatus& job) { return std::optional<int64_t>(job.run_secs); });
  // The start date and time together form the counter epoch. A restart changes them, so Total adds
  // the new raw value whole instead of a difference.
  const auto started = [](const JobStatus& job) { return job.start_date + " " + job.start_time; };
  EachJob(
      out, snapshot, "velm_job_errors_total", "counter",
      "Errors the job counted (ERRORTOTAL), added up across its restarts.",
      [&](const JobStatus& job) {
        // The series key is "errors " plus the job code, and the prefix keeps it apart from the
        // same job's transactions series.
        return std::optional<int64_t>(totals.Total("errors " + job.code, started(job), job.errors));
      });
  EachJob(out, snapshot, "velm_job_transactions_total", "counter",
          "Units of work the job counted (TRANTOTAL), added up across its restarts.",
          [&](const JobStatus& job) {
            return std::optional<int64_t>(
                totals.Total("transactions " + job.code, started(job), job.transactions));
          });
}

void SiteMetrics(std::string& out, const StatusSnapshot& snapshot, CounterTotals& totals) {
  // The epoch of the site counters is the snapshot's date, so when the day's counts start again
  // after midnight, the new day's values are added whole.
  const std::string today = DateOfEpoch(snapshot.now);
  EachSite(out, snapshot, "velm_site_instructions_total", "counter",
           "Instructions of the site that reached their end, by outcome, since this server "
           "started (today's when it started today).",
           [&](Family& family, const Labels& labels, const SiteView& site) {
             // The label text, such as {code="A",site="B"}, keys the series by job and site, and
             // the "delivered " and "failed " prefixes keep the two outcomes apart.
             const std::string key = LabelText(labels);
             family.Sample(With(labels, "outcome", "delivered"),
                           totals.Total("delivered " + key, today, site.delivered));
             family.Sample(With(labels, "outcome", "failed"),
                           totals.Total("failed " + key, today, site.failed));
           });
  EachSite(out, snapshot, "velm_site_instructions", "gauge",
           "Instructions of the site now, by state: waiting to be carried out, postponed after "
           "a passing failure, failing to be acknowledged, dropped for data that did not "
           "arrive, in the sent folder.",
           [](Family& family, const Labels& labels, const SiteView& site) {
             family.Sample(With(labels, "state", "waiting"), site.status.waiting);
             family.Sample(With(labels, "state", "postponed"),
                           Held(site, HeldInstruction::Kind::kPostponed));
             family.Sample(With(labels, "state", "failing"),
                           Held(site, HeldInstruction::Kind::kFailing));
             family.Sample(With(labels, "state", "dropped"),
                           Held(site, HeldInstruction::Kind::kDropped));
             family.Sample(With(labels, "state", "in_sent"), site.status.in_sent);
           });
  EachSite(out, snapshot, "velm_site_instruction_files", "gauge",
           "Instruction files in the site's folders now: to be carried out (distrib) or to be "
           "acknowledged again (sent).",
           [](Family& family, const Labels& labels, const SiteView& site) {
             family.Sample(With(labels, "folder", "distrib"), site.files_distrib);
             family.Sample(With(labels, "folder", "sent"), site.files_sent);
           });
  EachSite(out, snapshot, "velm_site_listing_failing", "gauge",
           "Whether the site's last listing failed.",
           [](Family& family, const Labels& labels, const SiteView& site) {
             // A positive failing-since time marks the listing as failing.
             family.Sample(labels, site.status.listing_failing_since > 0 ? 1 : 0);
           });
  EachSite(out, snapshot, "velm_site_last_listing_timestamp_seconds", "gauge",
           "When the central server last answered a listing for the site (Unix time; 0: "
           "never).",
           [](Family& family, const Labels& labels, const SiteView& site) {
             family.Sample(labels, site.status.listing_at);
           });
  EachSite(out, snapshot, "velm_site_last_delivery_timestamp_seconds", "gauge",
           "When an instruction of the site was last carried out (Unix time; 0: never).",
           [](Family& family, const Labels& labels, const SiteView& site) {
             family.Sample(labels, site.status.delivery_at);
           });
}

}  // namespace

// A trace: a first call with epoch "s1" and value 5 gives 5. Then "s1" with 8 adds 3, for 8. Then
// "s1" with 6, a value that went back, adds 6, for 14. Then "s2" with 2 adds 2, for 16. Negative
// values count as 0. The epoch and value are stored after every call, so each call is compared
// with the one before it.
int64_t CounterTotals::Total(const std::string& key, const std::string& epoch, int64_t value) {
  if (value < 0) value = 0;
  auto [it, added] = seen_.try_emplace(key);
  Seen& seen = it->second;
  if (added) {
    seen.total = value;
  } else if (seen.epoch == epoch && value >= seen.value) {
    seen.total += value - seen.value;
  } else {
    seen.total += value;
  }
  seen.epoch = epoch;
  seen.value = value;
  return seen.total;
}

// Both calls share the same totals, and their series keys start with different prefixes: errors,
// transactions, delivered and failed.
std::string StatusMetrics(const StatusSnapshot& snapshot, CounterTotals& totals) {
  std::string out;
  JobMetrics(out, snapshot, totals);
  SiteMetrics(out, snapshot, totals);
  return out;
}

}  // namespace velm::jobctl
