// A job's verdict and its sites, as jobctl reads them from the folders the
// job keeps them in at a given moment: no job runs, no clock is waited for.
#include "StatusReport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "StatusMetrics.h"
#include "distribution/SiteStatus.h"
#include "log/JobHealth.h"
#include "support/StatusProbe.h"
#include "support/TestSupport.h"

namespace velm::jobctl {
namespace {

class StatusFromFolders : public ::testing::Test {
 protected:
  // A job whose row says it ran five seconds ago, as process 4242.
  JobStatus RunningJob() const {
    JobStatus job;
    job.code = "RD1";
    job.status = "Idle";
    job.pid = "4242";
    job.running = true;
    job.run_secs = 10;
    job.active_date = DateOfEpoch(now_ - 5);
    job.active_time = TimeOfEpoch(now_ - 5);
    return job;
  }
  void WriteHealth(const JobHealth& health) const {
    SaveJobHealth(JobHealthFile(folders_.logs, "RD1"), health);
  }
  void WriteSite(const SiteStatus& status) const {
    test::WriteFile(SiteStatusFile(folders_.logs, "RD1", status.site), EncodeSiteStatus(status));
  }
  // The day of `at` as site statuses name it.
  static std::string Day(int64_t at) {
    const std::string date = DateOfEpoch(at);  // MM/DD/YYYY
    return date.substr(6, 4) + "-" + date.substr(0, 2) + "-" + date.substr(3, 2);
  }

  test::TempDir dir_;
  StatusFolders folders_{dir_.path() + "logs/", dir_.path() + "sites/"};
  const int64_t now_ = *EpochOf("12/14/2026", "10:00:00");
};

TEST_F(StatusFromFolders, OneVerdictWorstFirst) {
  const JobHealth failing_runs{"4242", now_ - 600, "cannot reach the central server", now_ - 900};
  struct Case {
    const char* what;
    std::function<void(JobStatus&)> setup;
    Verdict verdict;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a fresh heartbeat, nothing failing", [](JobStatus&) {}, Verdict::kOk, "OK"},
      {"stopped by the operator",
       [](JobStatus& job) {
         job.pid.clear();
         job.running = false;
         job.status = "Stopped";
         job.stop_date = "12/14/2026";
         job.stop_time = "09:00:00";
       },
       Verdict::kStopped, "stopped at 12/14/2026 09:00:00"},
      {"the row's process is gone", [](JobStatus& job) { job.running = false; },
       Verdict::kNotRunning, "not running: process 4242 is gone"},
      {"a heartbeat three intervals old",
       [&](JobStatus& job) {
         job.active_date = DateOfEpoch(now_ - 30);
         job.active_time = TimeOfEpoch(now_ - 30);
       },
       Verdict::kOk, "OK"},
      {"a heartbeat older than three intervals, the runs failing too",
       [&](JobStatus& job) {
         job.active_date = DateOfEpoch(now_ - 31);
         job.active_time = TimeOfEpoch(now_ - 31);
         WriteHealth(failing_runs);
       },
       Verdict::kHeartbeatStale, "heartbeat stale: no sign of life for 31 s"},
      {"the job's runs fail", [&](JobStatus&) { WriteHealth(failing_runs); }, Verdict::kFailing,
       "failing since 09:50: cannot reach the central server"},
      {"a failure told by a process that has ended",
       [&](JobStatus&) {
         JobHealth before = failing_runs;
         before.pid = "4000";
         WriteHealth(before);
       },
       Verdict::kOk, "OK"},
      {"failing since yesterday",
       [&](JobStatus&) {
         JobHealth since_yesterday = failing_runs;
         since_yesterday.failing_since = now_ - 24 * 60 * 60;
         WriteHealth(since_yesterday);
       },
       Verdict::kFailing, "failing since 12/13/2026 10:00: cannot reach the central server"},
      {"a site's listing failing before the runs did",
       [&](JobStatus&) {
         WriteHealth(failing_runs);
         SiteStatus site;
         site.site = "CLINIC1";
         site.listing_failing_since = now_ - 3600;
         site.listing_error = "HTTP 503";
         WriteSite(site);
       },
       Verdict::kFailing, "failing since 09:00: CLINIC1: the listing fails: HTTP 503"},
      {"an instruction postponed at a site",
       [&](JobStatus&) {
         SiteStatus site;
         site.site = "CLINIC1";
         site.held.push_back({HeldInstruction::Kind::kPostponed, "A1.INI", "the queue rejects jobs",
                              now_ - 7200, now_ + 60, 4});
         WriteSite(site);
       },
       Verdict::kFailing, "failing since 08:00: CLINIC1 A1.INI postponed: the queue rejects jobs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    folders_ = {dir.path() + "logs/", dir.path() + "sites/"};
    JobStatus job = RunningJob();
    c.setup(job);
    CompleteJob(job, {"CLINIC1"}, folders_, now_);
    EXPECT_EQ(VerdictName(job.verdict), std::string(VerdictName(c.verdict)));
    EXPECT_EQ(job.verdict_text, c.text);
  }
}

TEST_F(StatusFromFolders, EachSiteHasItsOwnCountsOfTheDay) {
  SiteStatus one;
  one.site = "CLINIC1";
  one.day = Day(now_);
  one.delivered = 3;
  one.failed = 1;
  WriteSite(one);
  SiteStatus two = one;  // same first six letters, its own counts
  two.site = "CLINIC2";
  two.delivered = 7;
  two.failed = 0;
  WriteSite(two);
  SiteStatus yesterday = one;
  yesterday.site = "CLINIC3";
  yesterday.day = Day(now_ - 24 * 60 * 60);
  yesterday.listing_at = now_ - 24 * 60 * 60;
  WriteSite(yesterday);
  const std::string distrib = folders_.sites + "CLINIC1/Distrib/";
  for (const char* file : {"A1.INI", "a2.ini", "A1.DAT", ".A1.INI.state", "sent/B1.INI"})
    test::WriteFile(distrib + file, "x");

  JobStatus job = RunningJob();
  CompleteJob(job, {"CLINIC1", "CLINIC2", "CLINIC3", "CLINIC4"}, folders_, now_);
  ASSERT_EQ(job.sites.size(), 4u);
  struct Want {
    bool known;
    int delivered, failed, distrib, sent;
  };
  const std::vector<Want> wanted = {
      {true, 3, 1, 2, 1}, {true, 7, 0, 0, 0}, {true, 0, 0, 0, 0}, {false, 0, 0, 0, 0}};
  for (size_t i = 0; i < wanted.size(); ++i) {
    const SiteView& site = job.sites[i];
    SCOPED_TRACE(site.site);
    EXPECT_EQ(site.known, wanted[i].known);
    EXPECT_EQ(site.delivered, wanted[i].delivered);
    EXPECT_EQ(site.failed, wanted[i].failed);
    EXPECT_EQ(site.files_distrib, wanted[i].distrib);
    EXPECT_EQ(site.files_sent, wanted[i].sent);
  }
  // Yesterday's counts are gone, what it last saw is not.
  EXPECT_EQ(job.sites[2].status.listing_at, now_ - 24 * 60 * 60);
}

// What an alert reads: the verdict and a site's listing time, even for a
// site that has not been listed yet.
TEST_F(StatusFromFolders, MetricsCarryTheVerdictAndEverySitesListingTime) {
  WriteHealth({"4242", now_ - 600, "cannot reach the central server", now_ - 900});
  SiteStatus listed;
  listed.site = "CLINIC1";
  listed.listing_at = now_ - 60;
  WriteSite(listed);
  StatusSnapshot snapshot;
  snapshot.now = now_;
  snapshot.jobs.push_back(RunningJob());
  CompleteJob(snapshot.jobs[0], {"CLINIC1", "NEW"}, folders_, now_);

  CounterTotals totals;
  const auto samples = test::MetricSamples(StatusMetrics(snapshot, totals));
  const auto at = [&](const std::string& series) {
    const auto it = samples.find(series);
    return it == samples.end() ? -1.0 : it->second;
  };
  EXPECT_EQ(at("velm_job_ok{code=\"RD1\"}"), 0);
  EXPECT_EQ(at("velm_job_failing{code=\"RD1\"}"), 1);
  EXPECT_EQ(at("velm_job_failing_since_timestamp_seconds{code=\"RD1\"}"), now_ - 600);
  EXPECT_EQ(at("velm_job_last_success_timestamp_seconds{code=\"RD1\"}"), now_ - 900);
  EXPECT_EQ(at("velm_site_last_listing_timestamp_seconds{code=\"RD1\",site=\"CLINIC1\"}"),
            now_ - 60);
  EXPECT_EQ(at("velm_site_last_listing_timestamp_seconds{code=\"RD1\",site=\"NEW\"}"), 0);
}

}  // namespace
}  // namespace velm::jobctl
