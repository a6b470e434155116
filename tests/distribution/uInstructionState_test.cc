/*
 * These tests cover the per-instruction state kept beside an instruction file: the copies printed
 * and the outcome text, each saved as a hidden file ".<name>.printed" or ".<name>.outcome" in the
 * same folder. A missing or unreadable record reads as 0 copies or an empty outcome. Saving into a
 * folder that cannot be written raises EInOutError. EraseInstructionState removes one
 * instruction's state. EraseStrayInstructionState removes hidden state whose instruction file is
 * gone, along with leftover temporaries, and leaves other files alone.
 */
#include "distribution/uInstructionState.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/TestSupport.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::TempDir;
using test::WriteFile;

// Lists every name in the folder, hidden ones included, so a test can check exactly which files
// are there.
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
  EXPECT_EQ(LoadCopiesPrinted(folder, "r.ini"), 0);
  EXPECT_EQ(LoadOutcome(folder, "r.ini"), "");

  SaveCopiesPrinted(folder, "r.ini", 3);
  // The second save replaces the first, so the count reads 4, not 3 or 7.
  SaveCopiesPrinted(folder, "r.ini", 4);
  // An outcome holding CRLF and a second line must come back byte for byte.
  const std::string error = "Could not open the printer - P1 (PrintFile)\r\nsecond line";
  SaveOutcome(folder, "r.ini", error);
  EXPECT_EQ(LoadCopiesPrinted(folder, "r.ini"), 4);
  EXPECT_EQ(LoadOutcome(folder, "r.ini"), error);
  EXPECT_EQ(LoadCopiesPrinted(folder, "other.ini"), 0);
  // Hidden, beside the instruction, no temporary left.
  EXPECT_EQ(Names(folder), (std::set<std::string>{".r.ini.printed", ".r.ini.outcome"}));

  // A record that cannot be read counts as no copy printed.
  WriteFile(folder + ".bad.ini.printed", "garbage");
  EXPECT_EQ(LoadCopiesPrinted(folder, "bad.ini"), 0);

  EraseInstructionState(folder, "r.ini");
  EXPECT_EQ(LoadCopiesPrinted(folder, "r.ini"), 0);
  EXPECT_EQ(LoadOutcome(folder, "r.ini"), "");
}

TEST(InstructionState, AFolderThatCannotBeWrittenRaises) {
  TempDir dir;
  // Folder arguments end with '/' because the state file names are appended to them directly.
  const std::string missing = dir / "no/such/folder/";
  EXPECT_THROW(SaveCopiesPrinted(missing, "r.ini", 1), EInOutError);
  EXPECT_THROW(SaveOutcome(missing, "r.ini", "x"), EInOutError);
}

// A later instruction of the same name must not inherit an earlier one's copies.
TEST(InstructionState, StateWithoutItsInstructionIsCleared) {
  TempDir dir;
  const std::string folder = dir.path();
  WriteFile(folder + "live.ini", "[distribution]\r\n");
  WriteFile(folder + ".live.ini.printed", "2\n");
  WriteFile(folder + ".live.ini.outcome", "");
  WriteFile(folder + ".gone.ini.printed", "5\n");
  WriteFile(folder + ".gone.ini.outcome", "error");
  // A temporary left by an interrupted write is removed even though its instruction, live.ini,
  // still exists.
  WriteFile(folder + ".live.ini.printed.tmp", "3\n");  // a write cut off by a kill
  WriteFile(folder + ".r.dat.part", "a download's, not ours");
  WriteFile(folder + "plain.printed", "not hidden: not ours");

  // Only gone.ini's records and the temporary go; ".r.dat.part" is not instruction state, and
  // "plain.printed" is not hidden.
  EraseStrayInstructionState(folder);
  EXPECT_EQ(Names(folder), (std::set<std::string>{"live.ini", ".live.ini.printed",
                                                  ".live.ini.outcome", ".r.dat.part",
                                                  "plain.printed"}));
  EXPECT_EQ(LoadCopiesPrinted(folder, "live.ini"), 2);
  // A folder that does not exist raises nothing and changes nothing.
  EraseStrayInstructionState(dir / "missing/");  // nothing to do, no failure
}

}  // namespace
}  // namespace velm
