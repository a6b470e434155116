#include "util/AtomicFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "util/FolderWalk.h"
#include "util/VelmError.h"

namespace velm {
namespace {

using test::Exists;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

std::vector<std::string> HiddenNames(const std::string& folder) {
  std::vector<std::string> names;
  ListFiles(folder, ".*", "NAME", true, names);
  return names;
}

bool IsSymlink(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// What lies at the target beforehand, under each policy: the new content lands
// (or the old stays), a link is replaced and never written through, and no
// temporary file is left either way.
TEST(AtomicFileTest, CommitByPolicyNeverWritesThroughALink) {
  enum class Before { kNothing, kFile, kLinkToVictim };
  struct Case {
    Before before;
    AtomicFile::Policy policy;
    int error;  // errno of the refused commit, 0 when it succeeds
  };
  const Case cases[] = {
      {Before::kNothing, AtomicFile::Policy::kReplace, 0},
      {Before::kFile, AtomicFile::Policy::kReplace, 0},
      {Before::kLinkToVictim, AtomicFile::Policy::kReplace, 0},
      {Before::kNothing, AtomicFile::Policy::kMustNotExist, 0},
      {Before::kFile, AtomicFile::Policy::kMustNotExist, EEXIST},
      {Before::kLinkToVictim, AtomicFile::Policy::kMustNotExist, EEXIST},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string target = dir / "out/report.txt";
    WriteFile(dir / "victim", "precious");
    WriteFile(dir / "out/other", "x");
    if (c.before == Before::kFile) WriteFile(target, "old");
    if (c.before == Before::kLinkToVictim) {
      ASSERT_EQ(symlink((dir / "victim").c_str(), target.c_str()), 0);
    }
    SCOPED_TRACE(static_cast<int>(c.before));
    SCOPED_TRACE(static_cast<int>(c.policy));

    AtomicFile file(target, ".tmp", 0640);
    file.Write("new report");
    if (c.error == 0) {
      file.Commit(c.policy);
      EXPECT_EQ(ReadFile(target), "new report");
      EXPECT_FALSE(IsSymlink(target));
      struct stat st;
      ASSERT_EQ(stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else {
      try {
        file.Commit(c.policy);
        ADD_FAILURE() << "commit over an existing target succeeded";
      } catch (const EInOutError& e) {
        EXPECT_EQ(e.code(), c.error);
        EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
      }
      EXPECT_EQ(c.before == Before::kFile, !IsSymlink(target));
    }
    EXPECT_EQ(ReadFile(dir / "victim"), "precious");
    EXPECT_TRUE(HiddenNames(dir / "out").empty());
  }
}

// The temporary file is new each time, beside the target, hidden, with the
// caller's suffix (the leftover sweeps match on it), and gone when the writer
// goes away without committing.
TEST(AtomicFileTest, FreshHiddenTemporaryDiscardedUnlessCommitted) {
  TempDir dir;
  WriteFile(dir / "a.dat", "old");
  std::string first_name;
  {
    AtomicFile first(dir / "a.dat", ".part");
    AtomicFile second(dir / "a.dat", ".part");
    first_name = first.temp_path();
    EXPECT_NE(first.temp_path(), second.temp_path());
    for (const AtomicFile* f : {&first, &second}) {
      const std::string name = f->temp_path().substr(dir.path().size());
      EXPECT_EQ(name.rfind(".a.dat.", 0), 0u) << name;
      EXPECT_EQ(name.substr(name.size() - 5), ".part") << name;
      EXPECT_GT(name.size(), std::string(".a.dat..part").size()) << name;
      struct stat st;
      ASSERT_EQ(lstat(f->temp_path().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    first.Write("half a");
  }
  EXPECT_FALSE(Exists(first_name));
  EXPECT_EQ(ReadFile(dir / "a.dat"), "old");
  EXPECT_TRUE(HiddenNames(dir.path()).empty());
}

TEST(AtomicFileTest, AFolderThatTakesNoFileRaisesWithItsCode) {
  TempDir dir;
  try {
    AtomicFile file(dir / "missing/a.dat");
    ADD_FAILURE() << "created a file in a missing folder";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

}  // namespace
}  // namespace velm
