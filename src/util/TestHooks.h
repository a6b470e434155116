// Hooks for tests, in one place. Each is an environment setting that only a
// build configured with VELM_TEST_HOOKS (the default when tests are built)
// reads; the shipped build compiles none of them in, so nothing a site sets
// can change the program's behaviour through them.
//
//   VELM_TEST_DOWNLOAD_WAIT_TICKS=N  ticks (1/18 s) waited before each download
//                                    in place of the usual pauses
#pragma once

namespace velm {

// Whether this build reads the hooks above.
bool TestHooksCompiledIn();

// Ticks to wait before a download: `usual` unless a test build says otherwise.
int DownloadWaitTicks(int usual);

}  // namespace velm
