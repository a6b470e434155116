/*
 * Reads test-only environment settings when VELM_TEST_HOOKS is defined; otherwise each function
 * returns the caller's usual value or an empty setting, so both builds behave alike unless a test
 * sets a variable.
 */
#include "util/TestHooks.h"

#include <cstdlib>
#include <string>

namespace velm {

#ifdef VELM_TEST_HOOKS

bool TestHooksCompiledIn() {
  return true;
}

int DownloadWaitTicks(int usual) {
  const char* value = std::getenv("VELM_TEST_DOWNLOAD_WAIT_TICKS");
  if (value == nullptr || *value == '\0') return usual;
  char* end = nullptr;
  const long ticks = std::strtol(value, &end, 10);
  // The setting counts only if strtol consumed all of it and it lies in 0..usual. "5x", or a value
  // above usual, gives usual, so a test can shorten the wait but not lengthen it.
  return *end == '\0' && ticks >= 0 && ticks <= usual ? static_cast<int>(ticks) : usual;
}

std::string FakeNowSetting() {
  const char* value = std::getenv("VELM_FAKE_NOW");
  return value == nullptr ? "" : value;
}

int64_t CappedBackoffSeconds(int64_t usual) {
  const char* value = std::getenv("VELM_TEST_BACKOFF_SECONDS");
  if (value == nullptr || *value == '\0') return usual;
  char* end = nullptr;
  const long long cap = std::strtoll(value, &end, 10);
  // The cap must be strictly below usual: with usual 30, a setting of 30 or 40 returns 30 and a
  // setting of 5 returns 5.
  return *end == '\0' && cap >= 0 && cap < usual ? cap : usual;
}

#else

bool TestHooksCompiledIn() {
  return false;
}

int DownloadWaitTicks(int usual) {
  return usual;
}

std::string FakeNowSetting() {
  return "";
}

int64_t CappedBackoffSeconds(int64_t usual) {
  return usual;
}

#endif

}  // namespace velm
