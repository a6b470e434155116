/*
 * Runs the central-sim program as a child process for tests and reads back what it leaves behind.
 * The constructor lays out a temporary root (pending folder, state, authority, keys, port file,
 * log), writes the keys and calls Start. Start forks and execs the program, then waits for the
 * port file. Stop and Kill end it. PutFile and SetFaults write files the running program reads,
 * and Journal and ParseJournalLine turn its JSON-lines journal into field maps.
 */
#include "support/CentralSim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velm::test {
namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string ReadIfExists(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  return s.str();
}

// Waits for `pid` to end, up to `limit`; true when it has.
bool WaitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    // ECHILD means the child was already reaped, so it counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The simulator writes bytes as \u00XX (texts are byte strings).
void AppendByte(std::string& out, unsigned code) {
  out += static_cast<char>(code & 0xff);
}

}  // namespace

std::string SimKeys::FileKeyBytes() const {
  std::string bytes;
  // Reads two hex digits per byte. An odd final digit is ignored.
  for (size_t i = 0; i + 1 < file_key_hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(file_key_hex.substr(i, 2), nullptr, 16));
  return bytes;
}

const SimKeys& TestSimKeys() {
  static const SimKeys keys{"Tq7vLm2XpR9sWc4HkN8bYf3GdJ6zAe1UiO5tKw0QrVx-Ps.Bn_Mh+Cj@Fg!Dl%Z",
                            "0f1e2d3c4b5a69788796a5b4c3d2e1f0"};
  return keys;
}

CentralSim::CentralSim(CentralSimOptions options) : options_(std::move(options)) {
  dir_ = root_ / "pending/";
  state_ = root_ / "state/";
  ca_file_ = root_ / "ca.pem";
  keys_file_ = root_ / "velmoria.keys";
  port_file_ = root_ / "port";
  log_file_ = root_ / "central-sim.log";
  // The pending root gets a file of its own before the program starts on it.
  WriteFile(dir_ + ".keep", "");
  WriteFile(keys_file_, "[keys]\nScrambleKey=" + TestSimKeys().scramble_key +
                            "\nFileKey=" + TestSimKeys().file_key_hex + "\n");
  // The object is running once constructed; a failing start throws out of the constructor.
  Start();
}

CentralSim::~CentralSim() {
  // A destructor must not throw, so failures while stopping are dropped.
  try {
    Stop();
  } catch (...) {
  }
}

void CentralSim::Start() {
  if (pid_ > 0) return;
  // port_ is 0 on the first start. After Stop it is the port read earlier, which keeps the address
  // for a restart.
  std::vector<std::string> args = {BuiltProgram("tools/central-sim"),
                                   "--dir",
                                   dir_,
                                   "--state",
                                   state_,
                                   "--port",
                                   std::to_string(port_),
                                   "--port-file",
                                   port_file_,
                                   "--ca-out",
                                   ca_file_,
                                   "--keys",
                                   keys_file_,
                                   "--user",
                                   options_.user,
                                   "--password",
                                   options_.password};
  if (!options_.cert_hosts.empty()) {
    std::string hosts;
    for (const std::string& h : options_.cert_hosts) hosts += (hosts.empty() ? "" : ",") + h;
    args.insert(args.end(), {"--cert-hosts", hosts});
  }
  if (options_.encrypt_all) args.push_back("--encrypt-all");
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ::unlink(port_file_.c_str());
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed for central-sim");
  if (pid == 0) {
    // Never outlive the test that started us.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect; the death signal would then never come.
    if (getppid() != parent) _exit(127);
    const int log = ::open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, 0);
    // Closes every inherited descriptor above stderr so the program holds none of the test's files
    // or sockets.
    close_range(3, ~0U, 0);
    execv(argv[0], argv.data());
    std::perror("exec central-sim");
    _exit(127);
  }
  pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    const std::string text = ReadIfExists(port_file_);
    // The trailing newline marks the port as fully written; a half-written number is read again
    // after the next pause.
    if (!text.empty() && text.back() == '\n') {
      port_ = std::atoi(text.c_str());
      return;
    }
    int status = 0;
    // An early exit is reported with the log instead of waiting out the timeout.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("central-sim ended at start:\n" + Output());
    }
    if (std::chrono::steady_clock::now() >= until) {
      Kill(SIGKILL);
      throw std::runtime_error("central-sim did not start in time:\n" + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void CentralSim::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!WaitForExit(pid_, kStopTimeout)) {
    kill(pid_, SIGKILL);
    WaitForExit(pid_, kStopTimeout);
  }
  pid_ = -1;
}

// Uses the same escalation as Stop: if `signal` does not end the process in time, SIGKILL follows.
void CentralSim::Kill(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  if (!WaitForExit(pid_, kStopTimeout)) {
    kill(pid_, SIGKILL);
    WaitForExit(pid_, kStopTimeout);
  }
  pid_ = -1;
}

std::string CentralSim::HostURL() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string CentralSim::SiteFolder(const std::string& site) const {
  return dir_ + site + "/";
}

std::string CentralSim::AckedFolder(const std::string& site) const {
  return dir_ + ".acked/" + site + "/";
}

// The marker first and the file renamed into place: a listing taken meanwhile
// never announces a file half-written or served other than it will be.
void CentralSim::PutFile(const std::string& site, const std::string& name,
                         const std::string& content, bool encrypted) const {
  // The ".encrypt" marker is written before the file appears, so the file is never listed without
  // it.
  if (encrypted) WriteFile(SiteFolder(site) + name + ".encrypt", "");
  const std::string temp = SiteFolder(site) + "." + name + ".put";
  WriteFile(temp, content);
  if (std::rename(temp.c_str(), (SiteFolder(site) + name).c_str()) != 0)
    throw std::runtime_error("cannot put " + SiteFolder(site) + name);
}

void CentralSim::SetFaults(const std::string& lines) const {
  const std::string path = dir_ + ".faults";
  // Written beside the control file and renamed over it, so a request never reads a half-written
  // fault list.
  WriteFile(path + ".tmp", lines);
  if (std::rename((path + ".tmp").c_str(), path.c_str()) != 0)
    throw std::runtime_error("cannot replace " + path);
}

std::vector<JournalEntry> CentralSim::Journal() const {
  std::vector<JournalEntry> entries;
  const std::string text = ReadIfExists(dir_ + ".journal.jsonl");
  // A line the simulator is still writing has no line end yet; it is read next time.
  std::istringstream in(text.substr(0, text.rfind('\n') + 1));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) entries.push_back(ParseJournalLine(line));
  return entries;
}

std::vector<JournalEntry> CentralSim::Journal(const std::string& field,
                                              const std::string& value) const {
  std::vector<JournalEntry> out;
  for (JournalEntry& e : Journal()) {
    auto it = e.find(field);
    if (it != e.end() && it->second == value) out.push_back(std::move(e));
  }
  return out;
}

std::string CentralSim::Output() const {
  return ReadIfExists(log_file_);
}

// Reads one flat object. String values are unescaped; other values are taken raw up to the next
// ',' or '}'. Nested objects or arrays are not handled.
JournalEntry ParseJournalLine(const std::string& line) {
  JournalEntry entry;
  size_t i = 0;
  auto fail = [&](const char* what) {
    throw std::runtime_error(std::string("journal line: ") + what + ": " + line);
  };
  auto skip_blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  auto read_string = [&]() {
    if (i >= line.size() || line[i] != '"') fail("expected a string");
    ++i;
    std::string out;
    while (i < line.size() && line[i] != '"') {
      char c = line[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= line.size()) fail("cut escape");
      c = line[i++];
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u':
          if (i + 4 > line.size()) fail("cut \\u escape");
          AppendByte(out, static_cast<unsigned>(std::stoul(line.substr(i, 4), nullptr, 16)));
          i += 4;
          break;
        default:
          out += c;
      }
    }
    if (i >= line.size()) fail("unterminated string");
    ++i;
    return out;
  };
  skip_blanks();
  if (i >= line.size() || line[i++] != '{') fail("expected {");
  for (;;) {
    skip_blanks();
    // Also accepts "{}", which yields an empty entry.
    if (i < line.size() && line[i] == '}') break;
    const std::string key = read_string();
    skip_blanks();
    if (i >= line.size() || line[i++] != ':') fail("expected :");
    skip_blanks();
    if (i < line.size() && line[i] == '"') {
      entry[key] = read_string();
    } else {
      const size_t start = i;
      while (i < line.size() && line[i] != ',' && line[i] != '}') ++i;
      entry[key] = line.substr(start, i - start);
    }
    skip_blanks();
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    if (i < line.size() && line[i] == '}') break;
    fail("expected , or }");
  }
  return entry;
}

}  // namespace velm::test
