// The system journal: one entry with a priority, the message and fields a
// filter can use (journalctl VELM_SITE=S1). Sent in journald's native
// datagram form to its socket (/run/systemd/journal/socket, or in a test
// build $VELM_JOURNAL_SOCKET when set); where no journal listens (a container, a
// machine with only a syslog daemon), to syslog with the fields in brackets.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velm {

// Field names must be upper case letters, digits and "_"; empty values are left out.
using JournalFields = std::vector<std::pair<std::string, std::string>>;

// Thread-safe; never throws; a message that cannot be delivered is dropped.
void JournalSend(int priority, const std::string& message, const JournalFields& fields = {});

// True when standard error is the journal's stream (systemd's $JOURNAL_STREAM
// names it): what is written there already reaches the journal.
bool StderrIsJournal();

// The datagram JournalSend sends (tests and the syslog fallback read it back).
std::string JournalDatagram(int priority, const std::string& message, const std::string& identifier,
                            const JournalFields& fields);

}  // namespace velm
