/*
 * Checks that ParamValue finds a switch on the command line given to SetCommandLine, matching the
 * prefix without regard to case, and hands back the text that follows it.
 */
#include "util/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velm {
namespace {

TEST(ParamValue, FindsSwitchIgnoringCase) {
  std::string value = "stale";
  SetCommandLine(std::vector<std::string>{});
  // With no arguments the lookup fails and still clears the output, so a stale value never
  // outlives a miss.
  EXPECT_FALSE(ParamValue("/Source=", value));
  EXPECT_EQ(value, "");

  const char* argv[] = {"vmremdist", "/RootPath=/srv/velm", "/source=C:/X", "/install"};
  SetCommandLine(4, argv);
  EXPECT_TRUE(ParamValue("/Source=", value));
  EXPECT_EQ(value, "C:/X");
  EXPECT_TRUE(ParamValue("/ROOTPATH=", value));
  EXPECT_EQ(value, "/srv/velm");
  EXPECT_TRUE(ParamValue("/INSTALL", value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(ParamValue("/HostURL=", value));
  EXPECT_EQ(value, "");

  SetCommandLine(std::vector<std::string>{"/HostURL=" + std::string(120, 'h')});
  // The 120-character value comes back cut to 99 characters.
  EXPECT_TRUE(ParamValue("/hosturl=", value));
  EXPECT_EQ(value, std::string(99, 'h'));
  SetCommandLine(std::vector<std::string>{});
}

}  // namespace
}  // namespace velm
