/*
 * Checks the per-instruction state kept as hidden files beside an instruction. A record and an
 * outcome are saved and read back by name, orphan drop counts are kept per name, saving into a
 * missing folder raises an error, and state whose instruction is gone is cleared. Each test starts
 * from an empty TempDir and uses Names to assert exactly which files remain.
 */
#include "distribution/InstructionRecords.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "support/TestSupport.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::TempDir;
using test::WriteFile;

// Lists file names only, one level deep.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

TEST(InstructionState, WhatIsSavedIsReadBackAndNothingReadsAsNothingDone) {
  TempDir dir;
  const std::string folder = dir.path();
  EXPECT_TRUE(LoadInstructionRecord(folder, "r.ini").Empty());
  EXPECT_EQ(LoadOutcome(folder, "r.ini"), "");

  // Holds CRLF and a literal backslash-n, so the outcome must round-trip unescaped.
  const std::string error = "Could not open the printer - P1 (PrintFile)\r\nsecond line\\n";
  InstructionRecord record;
  record.copies_printed = 3;
  SaveInstructionRecord(folder, "r.ini", record);
  // The second save replaces the first whole, so 4 copies are read back, not 3.
  record.copies_printed = 4;
  record.files_written = 1;
  record.folder = "/srv/out/261214/";
  record.output_made = true;
  record.outcome = error;
  record.failing_since = 1797235200;
  record.attempts = 2;
  record.next_attempt = 1797235320;
  record.reason = "disk full\nagain";
  SaveInstructionRecord(folder, "r.ini", record);
  SaveOutcome(folder, "r.ini", error);
  const InstructionRecord back = LoadInstructionRecord(folder, "r.ini");
  EXPECT_EQ(back.copies_printed, 4);
  EXPECT_EQ(back.files_written, 1);
  EXPECT_EQ(back.folder, "/srv/out/261214/");
  EXPECT_TRUE(back.output_made);
  EXPECT_EQ(back.outcome, error);
  EXPECT_EQ(back.failing_since, 1797235200);
  EXPECT_EQ(back.attempts, 2);
  EXPECT_EQ(back.next_attempt, 1797235320);
  EXPECT_EQ(back.reason, "disk full\nagain");
  EXPECT_EQ(LoadOutcome(folder, "r.ini"), error);
  EXPECT_TRUE(LoadInstructionRecord(folder, "other.ini").Empty());
  // Hidden, beside the instruction, no temporary left.
  EXPECT_EQ(Names(folder), (std::set<std::string>{".r.ini.state", ".r.ini.outcome"}));

  // A record that cannot be read counts as nothing done; the copies count of
  // an earlier release is read.
  WriteFile(folder + ".bad.ini.state", "garbage");
  // An unparsable record reads as nothing done rather than raising an error.
  EXPECT_TRUE(LoadInstructionRecord(folder, "bad.ini").Empty());
  // A bare .printed count file is read into copies_printed.
  WriteFile(folder + ".old.ini.printed", "2\n");
  EXPECT_EQ(LoadInstructionRecord(folder, "old.ini").copies_printed, 2);

  EraseInstructionState(folder, "r.ini");
  EXPECT_TRUE(LoadInstructionRecord(folder, "r.ini").Empty());
  EXPECT_EQ(LoadOutcome(folder, "r.ini"), "");
}

TEST(InstructionState, OrphanDropsAreKeptPerName) {
  TempDir dir;
  const std::string folder = dir.path();
  EXPECT_TRUE(LoadOrphanDrops(folder).empty());
  SaveOrphanDrops(folder, {{"a.ini", 2}, {"b c.ini", 1}});
  EXPECT_EQ(LoadOrphanDrops(folder), (std::map<std::string, int>{{"a.ini", 2}, {"b c.ini", 1}}));
  // Saving an empty map leaves no file at all behind.
  SaveOrphanDrops(folder, {});
  EXPECT_TRUE(Names(folder).empty());
}

TEST(InstructionState, AFolderThatCannotBeWrittenRaises) {
  TempDir dir;
  const std::string missing = dir / "no/such/folder/";
  EXPECT_THROW(SaveInstructionRecord(missing, "r.ini", InstructionRecord()), EInOutError);
  EXPECT_THROW(SaveOutcome(missing, "r.ini", "x"), EInOutError);
  // An outcome that is there but cannot be read is not taken for a success.
  WriteFile(dir.path() + ".r.ini.outcome", "failed");
  ::chmod((dir.path() + ".r.ini.outcome").c_str(), 0);
  // Root ignores the zero permission bits, so the unreadable case is checked only for other users.
  if (::geteuid() != 0) {
    EXPECT_THROW(LoadOutcome(dir.path(), "r.ini"), EInOutError);
  }
}

// A later instruction of the same name must not inherit an earlier one's copies.
TEST(InstructionState, StateWithoutItsInstructionIsCleared) {
  TempDir dir;
  const std::string folder = dir.path();
  WriteFile(folder + "live.ini", "[distribution]\r\n");
  WriteFile(folder + ".live.ini.printed", "2\n");
  WriteFile(folder + ".live.ini.outcome", "");
  WriteFile(folder + ".gone.ini.printed", "5\n");
  WriteFile(folder + ".gone.ini.state", "copies=5\n");
  WriteFile(folder + ".gone.ini.outcome", "error");
  // Temporary files for the live instruction are removed as well, while the .part and unhidden
  // files are left alone.
  WriteFile(folder + "..live.ini.printed.Ab3dE6gH.tmp", "3\n");  // a write cut off by a kill
  WriteFile(folder + "..live.ini.state.Zx3dE6gH.tmp", "copies=3\n");
  WriteFile(folder + ".live.ini.printed.tmp", "3\n");  // the same, from an older release
  WriteFile(folder + ".r.dat.part", "a download's, not ours");
  WriteFile(folder + "plain.printed", "not hidden: not ours");

  EraseStrayInstructionState(folder);
  EXPECT_EQ(Names(folder),
            (std::set<std::string>{"live.ini", ".live.ini.printed", ".live.ini.outcome",
                                   ".r.dat.part", "plain.printed"}));
  // The surviving record still gives the live instruction its 2 printed copies.
  EXPECT_EQ(LoadInstructionRecord(folder, "live.ini").copies_printed, 2);
  EraseStrayInstructionState(dir / "missing/");  // nothing to do, no failure
}

}  // namespace
}  // namespace velm
