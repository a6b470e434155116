// The operator's view of one site, as the job keeps it from cycle to cycle.
#include "distribution/SiteStatus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "support/TestSupport.h"

namespace velm {
namespace {

using Report = SiteDelivery::Report;

// Local noon of a day, so that a day's seconds stay on that day.
int64_t Noon(int year, int month, int day) {
  // Fields not set stay zero; tm_isdst = -1 lets mktime decide whether daylight saving applies on
  // that date, so the result is 12:00 local time in summer and in winter alike.
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = 12;
  parts.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&parts));
}

// Builds an InstructionLife with just the fields the status reads here; `since` becomes
// failing_since, the time a failing or postponed instruction began to be held.
InstructionLife Life(LifeState state, bool moved = false, int attempts = 0,
                     const std::string& reason = "", int64_t since = 0) {
  InstructionLife life;
  life.state = state;
  life.moved = moved;
  life.attempts = attempts;
  life.reason = reason;
  life.failing_since = since;
  return life;
}

TEST(SiteStatus, CountsTheDaysEndsAndSaysWhatIsHeldAndSinceWhen) {
  const int64_t day1 = Noon(2026, 12, 14);
  SiteStatus s;

  Report first;
  first.listing = Report::Listing::kAnswered;
  // An ended entry is name, text and time: an empty text counts as a delivery (A), a text as a
  // failure (B), so the day has delivered 1 and failed 1.
  first.ended = {{"A.INI", "", day1 - 5}, {"B.INI", "Could not open the printer - Q", day1 - 3}};
  first.dropped = {{"C.INI", "c.dat"}};
  // in_sent counts the two lives in kInSent (A and B) and waiting counts E; C is dropped, D
  // postponed, and neither adds to those two counts.
  const std::map<std::string, InstructionLife> lives = {
      {"A.INI", Life(LifeState::kInSent, true)},
      {"B.INI", Life(LifeState::kInSent, true, 2, "Timeout was reached", day1 - 100)},
      {"C.INI", Life(LifeState::kDropped)},
      {"D.INI", Life(LifeState::kPostponed, false, 1, "queue Q is rejecting jobs", day1 - 60)},
      {"E.INI", Life(LifeState::kWaiting)},
  };
  s = NextSiteStatus(s, "CLINIC1", first, lives, day1);
  EXPECT_EQ(s.day, "2026-12-14");
  EXPECT_EQ(s.delivered, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.waiting, 1);
  EXPECT_EQ(s.in_sent, 2);
  EXPECT_EQ(s.delivery_instruction, "A.INI");
  EXPECT_EQ(s.delivery_at, day1 - 5);
  EXPECT_EQ(s.failure_instruction, "B.INI");
  EXPECT_EQ(s.failure_text, "Could not open the printer - Q");
  EXPECT_EQ(s.listing_at, day1);
  // Held order is failing B, then postponed D, then dropped C; A and E are not held. B and D keep
  // their failing_since, while C gets the cycle's time (day1) and a reason made from its missing
  // data file's name.
  ASSERT_EQ(s.held.size(), 3u);
  EXPECT_EQ(s.held[0].name, "B.INI");
  EXPECT_EQ(s.held[0].kind, HeldInstruction::Kind::kFailing);
  EXPECT_EQ(s.held[0].reason, "Timeout was reached");
  EXPECT_EQ(s.held[0].since, day1 - 100);
  EXPECT_EQ(s.held[1].kind, HeldInstruction::Kind::kPostponed);
  EXPECT_EQ(s.held[1].since, day1 - 60);
  EXPECT_EQ(s.held[2].kind, HeldInstruction::Kind::kDropped);
  EXPECT_EQ(s.held[2].reason, "Data file c.dat did not arrive");
  EXPECT_EQ(s.held[2].since, day1);

  // Dropped again a cycle later: the same since, one drop more. The listing
  // fails: since when is kept until one is answered.
  Report second;
  second.listing = Report::Listing::kFailed;
  second.listing_text = "SendRequest Failed. Error=Couldn't connect to server";
  second.dropped = {{"C.INI", "c.dat"}};
  // Cycle at day1 + 30: C dropped again keeps since = day1 and reaches attempts 2; the failed
  // listing sets listing_failing_since to this cycle's time, while listing_at stays at the last
  // answered listing (day1).
  s = NextSiteStatus(s, "CLINIC1", second, {{"C.INI", Life(LifeState::kDropped)}}, day1 + 30);
  Report third = second;
  third.dropped.clear();
  // At day1 + 60 the listing still fails and nothing is dropped: listing_failing_since stays day1
  // + 30 and C is still the one held instruction.
  s = NextSiteStatus(s, "CLINIC1", third, {}, day1 + 60);
  ASSERT_EQ(s.held.size(), 1u);
  EXPECT_EQ(s.held[0].since, day1);
  EXPECT_EQ(s.held[0].attempts, 2);
  EXPECT_EQ(s.listing_failing_since, day1 + 30);
  EXPECT_EQ(s.listing_error, "SendRequest Failed. Error=Couldn't connect to server");
  EXPECT_EQ(s.listing_at, day1);
  EXPECT_EQ(s.delivered, 1);

  // The next day counts from nothing; the last delivery stays known.
  Report next_day;
  next_day.listing = Report::Listing::kAnswered;
  next_day.ended = {{"F.INI", "", 0}};
  // A new day resets the counts to zero, so delivered is 1 again from F alone; F's time 0 makes
  // delivery_at the cycle's time. The last failure stays known, the answered listing clears
  // listing_failing_since to 0, and held empties.
  s = NextSiteStatus(s, "CLINIC1", next_day, {}, Noon(2026, 12, 15));
  EXPECT_EQ(s.day, "2026-12-15");
  EXPECT_EQ(s.delivered, 1);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.delivery_at, Noon(2026, 12, 15));
  EXPECT_EQ(s.failure_instruction, "B.INI");
  EXPECT_EQ(s.listing_failing_since, 0);
  EXPECT_TRUE(s.held.empty());
}

TEST(SiteStatus, TextsSurviveTheFileWholeWhateverTheirBytes) {
  SiteStatus s;
  // The site name holds a cp1252 byte and 200 more characters; the texts below hold tabs,
  // newlines, carriage returns and a literal backslash-n, all of which must decode to the same
  // bytes.
  s.site = std::string("KLINIK-M\xDC") + "LLER-" + std::string(200, 'x');  // cp1252 and long
  s.day = "2026-12-14";
  s.delivered = 7;
  s.failure_instruction = "r\xE9sum\xE9\t1.ini";
  s.failure_text = "line one\nline two\\n\r";
  s.listing_error = "=\t=";
  s.held = {{HeldInstruction::Kind::kFailing, "a\tb.ini", "why\tnot\n", 5, 6, 7}};
  SiteStatus back;
  ASSERT_TRUE(DecodeSiteStatus(EncodeSiteStatus(s), back));
  // Encoding the decoded status again must give the same text, so no field was lost or altered on
  // the way back.
  EXPECT_EQ(EncodeSiteStatus(back), EncodeSiteStatus(s));
  EXPECT_EQ(back.site, s.site);
  EXPECT_EQ(back.failure_instruction, s.failure_instruction);
  EXPECT_EQ(back.failure_text, s.failure_text);
  ASSERT_EQ(back.held.size(), 1u);
  EXPECT_EQ(back.held[0].name, "a\tb.ini");
  EXPECT_EQ(back.held[0].reason, "why\tnot\n");
  EXPECT_EQ(back.held[0].attempts, 7);

  EXPECT_FALSE(DecodeSiteStatus("", back));
  // An empty text and a text that is not a site status are both refused.
  EXPECT_FALSE(DecodeSiteStatus("copies=1\n", back));
}

TEST(SiteStatus, WriterReplacesTheFileOnlyWhenItChangedAndGoesOnAfterARestart) {
  test::TempDir dir;
  // The file lies in "<job>.sites/" under the logs folder, named after the site.
  const std::string file = SiteStatusFile(dir.path() + "/logs/", "VMREMDIST", "S1");
  EXPECT_EQ(file, dir.path() + "/logs/VMREMDIST.sites/S1.status");
  const int64_t now = Noon(2026, 12, 14);
  Report delivered;
  delivered.listing = Report::Listing::kAnswered;
  delivered.ended = {{"A.INI", "", now}};
  {
    SiteStatusWriter writer("S1", file);  // makes the folder
    writer.Record(delivered, {}, now);
    ASSERT_TRUE(test::Exists(file));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The same status again is not written: a file removed stays away.
    std::remove(file.c_str());
    // An empty report at the same time leaves the status unchanged, so nothing is written and the
    // removed file stays absent.
    writer.Record({}, {}, now);
    EXPECT_FALSE(test::Exists(file));
    // A second delivery on the same day makes delivered 2 and the file is written again.
    writer.Record(delivered, {}, now + 1);
    ASSERT_TRUE(test::Exists(file));
  }
  // A new writer for the same site loads the file, so the count goes on from 2.
  SiteStatusWriter restarted("S1", file);
  EXPECT_EQ(restarted.status().delivered, 2);
  SiteStatus read;
  ASSERT_TRUE(LoadSiteStatus(file, read));
  EXPECT_EQ(read.delivered, 2);
  EXPECT_EQ(test::ReadFile(file), EncodeSiteStatus(restarted.status()));

  // Another site's file is not taken as this one's.
  SiteStatusWriter other("S2", file);
  EXPECT_EQ(other.status().delivered, 0);
}

}  // namespace
}  // namespace velm
