#include "util/FolderPath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/TestSupport.h"

namespace velm {
namespace {

TEST(FolderPath, NormalFolderTakesDotsAwayByText) {
  EXPECT_EQ(NormalFolder("/a//b/./c/"), "/a/b/c/");
  EXPECT_EQ(NormalFolder("/a/b/../../../c"), "/c/");
  EXPECT_EQ(NormalFolder("/.."), "/");
}

// Where a folder really leads: links of the part that exists followed, the
// rest (not made yet) kept as text; "/" and ".." never escape by a link.
TEST(FolderPath, RealFolderFollowsTheLinksOfWhatExists) {
  test::TempDir dir;
  char* resolved = realpath(dir.path().c_str(), nullptr);
  ASSERT_NE(resolved, nullptr);
  const std::string base = std::string(resolved) + "/";
  free(resolved);
  ASSERT_EQ(mkdir((base + "real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((base + "real/inner").c_str(), 0700), 0);
  ASSERT_EQ(symlink((base + "real").c_str(), (base + "link").c_str()), 0);
  ASSERT_EQ(symlink((base + "nowhere").c_str(), (base + "dangling").c_str()), 0);
  test::WriteFile(base + "plain.txt", "x");

  const struct {
    std::string given, real;
  } cases[] = {
      {base + "real", base + "real/"},
      {base + "link/inner", base + "real/inner/"},
      {base + "link/new/deeper", base + "real/new/deeper/"},  // not made yet
      {base + "link/inner/../inner", base + "real/inner/"},   // ".." by the text, first
      {base + "dangling/x", base + "dangling/x/"},            // a broken link leads nowhere
      {base + "plain.txt/x", base + "plain.txt/x/"},          // a file is no folder
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RealFolder(c.given), c.real) << c.given;
}

TEST(FolderPath, FolderWithinComparesWholeLeadingFolders) {
  EXPECT_TRUE(FolderWithin("/srv/velm/out/", "/srv/velm/"));
  EXPECT_TRUE(FolderWithin("/srv/velm/", "/srv/velm/"));
  EXPECT_FALSE(FolderWithin("/srv/velmx/", "/srv/velm/"));
  EXPECT_FALSE(FolderWithin("/SRV/velm/out/", "/srv/velm/"));
  EXPECT_TRUE(FolderWithin("/SRV/velm/out/", "/srv/velm/", true));
}

}  // namespace
}  // namespace velm
