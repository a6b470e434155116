// Runs the start-up step against a TempInstallation and always ends it again.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/uGlobal.h"
#include "support/TempInstallation.h"

namespace velm::test {

class StartupTest : public ::testing::Test {
 protected:
  void TearDown() override { FinalizeGlobals(); }

  static StartupResult Start(const TempInstallation& installation,
                             const std::vector<std::string>& params = {}) {
    return InitializeGlobals(installation.program_file(), params);
  }
};

// Text of `haystack` contains none of the fixture's keys and passwords.
inline ::testing::AssertionResult HasNoSecret(const std::string& haystack) {
  const std::vector<std::string> secrets = TestKeys::Secrets();
  for (size_t i = 0; i < secrets.size(); ++i) {
    if (haystack.find(secrets[i]) != std::string::npos) {
      return ::testing::AssertionFailure()
             << "TestKeys::Secrets()[" << i << "] appears in the text";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace velm::test
