// Hooks for tests, in one place. Each is an environment setting that only a
// build configured with VELM_TEST_HOOKS (the default when tests are built)
// reads; the shipped build compiles none of them in, so nothing a site sets
// can change the program's behaviour through them.
//
//   VELM_TEST_DOWNLOAD_WAIT_TICKS=N  ticks (1/18 s) waited before each download
//                                    in place of the usual pauses
//   VELM_FAKE_NOW="YYYY-MM-DD hh:mm:ss"  the process's clock starts there
//                                    (util/zDate.cc)
//   VELM_TEST_BACKOFF_SECONDS=N      an instruction that failed for a passing
//                                    reason waits at most N s before its next try
//   VELM_JOURNAL_SOCKET=PATH         system log entries go to this socket in
//                                    place of journald's (platform/SystemJournal.cc,
//                                    which reads it itself: platform is below util)
#pragma once

#include <cstdint>
#include <string>

namespace velm {

// Whether this build reads the hooks above.
bool TestHooksCompiledIn();

// Ticks to wait before a download: `usual` unless a test build says otherwise.
int DownloadWaitTicks(int usual);

// The clock setting of VELM_FAKE_NOW; always empty without the hooks.
std::string FakeNowSetting();

// Seconds to wait before trying a failed instruction again: `usual` unless a
// test build says less.
int64_t CappedBackoffSeconds(int64_t usual);

}  // namespace velm
