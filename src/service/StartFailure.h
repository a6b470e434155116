// Why a start-up failed, as far as systemd's restart is concerned: a fault an
// administrator must mend (the unit stays down, exit 78) or one that may pass
// by itself (the unit starts again, exit 69). Decided from the failure's type
// and code, never from its words.
#pragma once

#include <exception>

namespace velm {

enum class StartFailureKind { kAdministrator, kPassing };

StartFailureKind ClassifyStartFailure(const std::exception& e);

// The exit status of the kind: kExitUnusable or kExitPassing.
int StartFailureExitStatus(StartFailureKind kind);

// One sentence for the journal and standard error: what happens next and
// what to do.
const char* StartFailureHint(StartFailureKind kind);

}  // namespace velm
