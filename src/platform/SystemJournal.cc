/*
 * Delivers one log entry to journald as a native datagram and, if that send fails, to syslog
 * instead. JournalSend builds the datagram with JournalDatagram, which writes PRIORITY,
 * SYSLOG_FACILITY, the program's identifier, MESSAGE and each non-empty field through AppendField.
 * SendToJournal opens a new datagram socket for every message. SendToSyslog opens syslog once per
 * process and puts the fields in brackets after the message. Any exception on either path is
 * swallowed.
 */
#include "platform/SystemJournal.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velm {

namespace {

const char kJournalSocket[] = "/run/systemd/journal/socket";

std::string Identifier() {
  // program_invocation_short_name: the program file's name, as syslog names it.
  return program_invocation_short_name ? program_invocation_short_name : "";
}

// KEY=value, or the length-prefixed form for a value with a line break.
void AppendField(std::string& out, const std::string& key, const std::string& value) {
  // A value without a line break gets the plain KEY=value line; only a multi-line value needs the
  // binary length.
  if (value.find('\n') == std::string::npos) {
    out += key + "=" + value + "\n";
    return;
  }
  // The key line is followed by the value's size as 8 little-endian bytes, then the raw value;
  // "a\nb" is preceded by 03 00 00 00 00 00 00 00.
  out += key + "\n";
  uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) out += static_cast<char>((size >> (8 * i)) & 0xff);
  out += value + "\n";
}

bool SendToJournal(const std::string& datagram) {
#ifdef VELM_TEST_HOOKS
  // A test hook (util/TestHooks.h): the shipped build always uses journald's.
  const char* env = std::getenv("VELM_JOURNAL_SOCKET");
  const std::string path = env && *env ? env : kJournalSocket;
#else
  const std::string path = kJournalSocket;
#endif
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold a terminating zero, which the zero-initialised address already
  // supplies after the copied bytes.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  const ssize_t sent = sendto(s, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), sizeof address);
  close(s);
  // A short send counts as a failure, so the caller falls back to syslog.
  return sent == static_cast<ssize_t>(datagram.size());
}

void SendToSyslog(int priority, const std::string& message, const JournalFields& fields) {
  static std::once_flag opened;
  // Kept static because openlog may keep the pointer it is given, so the string must outlive every
  // later syslog call.
  static std::string ident;
  std::call_once(opened, [] {
    ident = Identifier();
    openlog(ident.empty() ? nullptr : ident.c_str(), LOG_PID, LOG_DAEMON);
  });
  std::string line = message;
  std::string extra;
  for (const auto& [key, value] : fields) {
    if (value.empty()) continue;
    // Fields {A=1, B=""} with message "m" give the line "m [A=1]".
    extra += (extra.empty() ? "" : " ") + key + "=" + value;
  }
  if (!extra.empty()) line += " [" + extra + "]";
  syslog(priority, "%s", line.c_str());
}

}  // namespace

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long device = 0, inode = 0;
  // $JOURNAL_STREAM holds "device:inode"; anything else means the stream cannot be matched.
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

std::string JournalDatagram(int priority, const std::string& message, const std::string& identifier,
                            const JournalFields& fields) {
  std::string out;
  // LOG_PRIMASK keeps only the level: LOG_DAEMON|LOG_ERR (27) becomes 3.
  AppendField(out, "PRIORITY", std::to_string(priority & LOG_PRIMASK));
  // The facility's number, not its shifted code: LOG_DAEMON (24) becomes 3.
  AppendField(out, "SYSLOG_FACILITY", std::to_string(LOG_DAEMON >> 3));
  if (!identifier.empty()) AppendField(out, "SYSLOG_IDENTIFIER", identifier);
  AppendField(out, "MESSAGE", message);
  for (const auto& [key, value] : fields) {
    if (!value.empty()) AppendField(out, key, value);
  }
  return out;
}

void JournalSend(int priority, const std::string& message, const JournalFields& fields) {
  try {
    if (SendToJournal(JournalDatagram(priority, message, Identifier(), fields))) return;
    SendToSyslog(priority, message, fields);
  } catch (...) {
    // The journal is an aid; a message it cannot take must not end any work.
  }
}

}  // namespace velm
