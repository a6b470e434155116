#include "SimServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SimCert.h"
#include "server/uCipher.h"
#include "server/uXML.h"
#include "server/zXML.h"
#include "util/IniFile.h"
#include "util/Paths.h"
#include "util/Text.h"

namespace velm::sim {
namespace fs = std::filesystem;

namespace {

constexpr const char* kResponseRoot = "velmoria_response";
// The listing limit without LIST_ALL. kCutEncryptedLength is the byte count both announced and
// served under CUT_ENCRYPTED.
constexpr int kMaxListed = 500;
constexpr size_t kCutEncryptedLength = 5;
// A per-connection request limit so high that keep-alive connections in practice end only by idle
// timeout or by the client.
constexpr size_t kKeepAliveMaxRequests = 100000;

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  // The length check comes first, so a name shorter than the tail is rejected before substr could
  // be given an out-of-range offset.
  return text.size() >= tail.size() && SameText(text.substr(text.size() - tail.size()), tail);
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Everything is checked before stoi, so stoi never sees a non-hex character. Each pair of digits
// is one byte in order: "00ff..." gives key[0] = 0 and key[1] = 255.
std::array<uint8_t, 16> ParseFileKey(const std::string& hex) {
  if (hex.size() != 32 || !std::all_of(hex.begin(), hex.end(), IsHexDigit))
    throw std::runtime_error("FileKey must be 32 hexadecimal digits");
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < 16; ++i)
    key[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// Only letters, digits and "-._~" are kept. Every other byte becomes %XX in upper-case hex, "/"
// included, so "a b.ini" becomes "a%20b.ini".
std::string PercentEncode(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws on failure. The download handler catches this and answers 500.
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// status and error always agree. A null errormsg leaves the element out, while a pointer to an
// empty string writes an empty element. An empty site is left out.
std::string Header(const std::string& request, bool ok, const std::string& site,
                   const std::string* errormsg) {
  std::string text = XmlOpenTag("header") + XmlStrTag("request", request) +
                     XmlStrTag("status", ok ? "OK" : "ERROR") + XmlBoolTag("error", !ok);
  if (errormsg) text += XmlStrTag("errormsg", *errormsg);
  if (!site.empty()) text += XmlStrTag("site", site);
  return text + XmlCloseTag("header");
}

std::string Wrap(const std::string& inner) {
  return XmlOpenTag(kResponseRoot) + inner + XmlCloseTag(kResponseRoot);
}

// An error answer; `errormsg` null leaves the element out.
std::string ErrorAnswer(const std::string& request, const std::string& site,
                        const std::string* errormsg) {
  return Wrap(Header(request, false, site, errormsg));
}

struct Listed {
  std::string name;
  uint64_t length;
};

// The listing of a folder: whole instructions (an instruction file with the
// data files it names) in order of name while they fit in 500 entries (all of
// them with LIST_ALL), then unpaired files while room is left; in the order
// `order` says: "data-first" (default: data files, then instruction files,
// each group by name), "ini-first", or "shuffled[:SEED]".
std::vector<Listed> PendingFiles(const std::string& folder, bool uncut, const std::string& order) {
  // A std::map, so the passes below visit names in byte order.
  std::map<std::string, Listed> files;
  std::error_code ec;
  // The error_code form leaves a missing or unreadable site folder as an empty listing instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    // Hidden names and .encrypt markers are never listed. Entries that are not regular files, or
    // whose size cannot be read, are skipped.
    if (name.empty() || name[0] == '.' || EndsWithNoCase(name, ".encrypt")) continue;
    if (!entry.is_regular_file(ec)) continue;
    const uint64_t length = entry.file_size(ec);
    if (ec) continue;
    files[name] = {name, length};
  }
  const size_t room = uncut ? files.size() : static_cast<size_t>(kMaxListed);
  std::vector<Listed> data, ini;
  std::set<std::string> taken;
  auto take = [&](const Listed& f) {
    // The taken set lists a data file only once, even when two instructions name it.
    if (!taken.insert(f.name).second) return;
    (EndsWithNoCase(f.name, ".ini") ? ini : data).push_back(f);
  };
  // First pass: instructions in name order, each with the data files it names that exist and are
  // still free. It stops at the first group that does not fit, without trying later, smaller ones.
  // For example, with 499 taken, a group of 2 ends the pass.
  for (const auto& [name, f] : files) {
    if (!EndsWithNoCase(name, ".ini")) continue;
    const TIniFile profile(folder + name);
    std::vector<const Listed*> group = {&f};
    for (const char* key : {"datafilename", "datafilename2"}) {
      auto it = files.find(profile.ReadString("distribution", key, ""));
      if (it != files.end() && !taken.count(it->first)) group.push_back(&it->second);
    }
    // The group is counted before anything is taken, so this pass never splits an instruction from
    // its data files.
    if (taken.size() + group.size() > room) break;
    for (const Listed* member : group) take(*member);
  }
  // Second pass: any file not yet taken, in name order, until the room is used up. This can
  // include instructions skipped by the first pass, without their data files.
  for (const auto& [name, f] : files) {
    if (taken.size() < room) take(f);
  }
  // Sorted by byte-wise name, so upper case comes before lower case.
  auto by_name = [](const Listed& a, const Listed& b) { return a.name < b.name; };
  std::sort(data.begin(), data.end(), by_name);
  std::sort(ini.begin(), ini.end(), by_name);
  // Any order other than "ini-first" (any case), including empty and "shuffled", starts from data
  // files first.
  std::vector<Listed> listed = LowerCase(order) == "ini-first" ? ini : data;
  const std::vector<Listed>& second = LowerCase(order) == "ini-first" ? data : ini;
  listed.insert(listed.end(), second.begin(), second.end());
  // The seed is whatever follows the first colon, 1 when there is none. A given seed gives a
  // repeatable order on the same build. "shuffled:x" makes stoul throw, which HandleRequest turns
  // into an ERROR answer.
  if (LowerCase(order).rfind("shuffled", 0) == 0) {
    const size_t colon = order.find(':');
    const unsigned seed = colon == std::string::npos
                              ? 1u
                              : static_cast<unsigned>(std::stoul(order.substr(colon + 1)));
    std::mt19937 random(seed);
    std::shuffle(listed.begin(), listed.end(), random);
  }
  return listed;
}

// Always a whole number of 8-byte blocks and at least one byte of padding: 0 gives 8, 7 gives 8, 8
// gives 16.
uint64_t EncipheredLength(uint64_t plain) {
  return 8 * (plain / 8 + 1);
}

// A number per TLS connection, from 1 in order of first request, kept on the
// connection itself: ports are reused and so are freed handles' addresses.
long long ConnectionNumber(const httplib::Request& req) {
  // The slot index is allocated once per process. 0 in the slot means not yet numbered, so the
  // first request on a connection takes the next number. Without TLS, or if the index could not be
  // allocated, the result is 0.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  static std::atomic<long long> last{0};
  SSL* ssl = const_cast<SSL*>(req.ssl);
  if (!ssl || index < 0) return 0;
  auto number = reinterpret_cast<intptr_t>(SSL_get_ex_data(ssl, index));
  if (number == 0) {
    number = static_cast<intptr_t>(++last);
    SSL_set_ex_data(ssl, index, reinterpret_cast<void*>(number));
  }
  return static_cast<long long>(number);
}

}  // namespace

// Reads the keys file first, then lets --user and --password override it. ValueExists means an
// entry that is present but empty still switches on login checking. Throws when a needed key is
// missing.
SimSecrets LoadSecrets(const SimOptions& options) {
  SimSecrets s;
  if (!options.keys_file.empty()) {
    if (!fs::is_regular_file(options.keys_file))
      throw std::runtime_error("keys file not found: " + options.keys_file);
    TIniFile ini(options.keys_file);
    s.scramble_key = ini.ReadString("keys", "ScrambleKey", "");
    const std::string hex = ini.ReadString("keys", "FileKey", "");
    if (!hex.empty()) s.file_key = ParseFileKey(hex);
    if (ini.ValueExists("defaults", "VelmoriaUserID"))
      s.user = ini.ReadString("defaults", "VelmoriaUserID", "");
    if (ini.ValueExists("defaults", "VelmoriaPassword"))
      s.password = ini.ReadString("defaults", "VelmoriaPassword", "");
  }
  if (options.user_given) s.user = options.user;
  if (options.password_given) s.password = options.password;
  // If either half of the login is known, the other is expected to be empty: --password alone
  // expects an empty scribe.
  if (s.password && !s.user) s.user = std::string();
  if (s.user && !s.password) s.password = std::string();
  // Only a non-empty password is scrambled, so only that case needs ScrambleKey.
  if (s.user && !s.password->empty() && s.scramble_key.empty())
    throw std::runtime_error("checking the password needs ScrambleKey (--keys)");
  if (options.encrypt_all && !s.file_key)
    throw std::runtime_error("--encrypt-all needs FileKey (--keys)");
  return s;
}

// faults_ and journal_ are built from options_, the moved-in copy. The Journal constructor throws
// if the journal file cannot be opened.
SimServer::SimServer(SimOptions options, SimSecrets secrets)
    : options_(std::move(options)),
      secrets_(std::move(secrets)),
      faults_(options_.faults_file, options_.initial_faults),
      journal_(options_.journal) {
  // Scrambled once here. Each request's password is then compared with this hex text by plain
  // string equality.
  if (secrets_.password && !secrets_.password->empty())
    expected_password_hex_ = HexStr(ScrambleText(*secrets_.password, secrets_.scramble_key));
}

SimServer::~SimServer() = default;

// Must run before Serve. Any failure throws, and the return value is the port actually bound.
int SimServer::Bind() {
  // MakeServerCredentials writes its files into the state folder, so it has to exist first.
  fs::create_directories(options_.state);
  const ServerCredentials creds = MakeServerCredentials(options_.state, options_.cert_hosts);
  server_ = std::make_unique<httplib::SSLServer>(creds.server_cert_file.c_str(),
                                                 creds.server_key_file.c_str());
  if (!server_->is_valid()) throw std::runtime_error("the TLS server could not be set up");
  // An answer goes out in two writes; with Nagle on, the second waits for the
  // client's delayed acknowledgement (tens of milliseconds a conversation).
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(options_.keep_alive_seconds);
  server_->set_keep_alive_max_count(kKeepAliveMaxRequests);
  // Each pattern group captures one path segment with no slashes, and HandleDownload reads them as
  // matches[1] and matches[2].
  server_->Post(
      "/revoveda.dll/request",
      [this](const httplib::Request& req, httplib::Response& res) { HandleRequest(req, res); });
  server_->Get(
      R"(/files/([^/]+)/([^/]+))",
      [this](const httplib::Request& req, httplib::Response& res) { HandleDownload(req, res); });
  if (options_.port == 0) {
    // Port 0 lets the system choose, and the chosen port is returned. A result of 0 or less means
    // the bind failed.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind to 127.0.0.1");
  } else {
    if (!server_->bind_to_port("127.0.0.1", options_.port))
      throw std::runtime_error("cannot bind to 127.0.0.1:" + std::to_string(options_.port));
    port_ = options_.port;
  }
  if (!options_.ca_out.empty()) {
    // Copied to a temporary name and then renamed, so a reader of --ca-out never sees a
    // half-written file.
    const std::string temp = options_.ca_out + ".tmp";
    fs::copy_file(creds.ca_cert_file, temp, fs::copy_options::overwrite_existing);
    fs::rename(temp, options_.ca_out);
  }
  return port_;
}

void SimServer::Serve() {
  // Blocks until the server is stopped. served_ is set only after it returns, and Stop's loop
  // waits on that.
  server_->listen_after_bind();
  served_ = true;
}

void SimServer::Stop() {
  // stopping_ also cuts short any SLOW_POST or SLOW_GET wait in progress, through Wait.
  stopping_ = true;
  // A stop that comes before the accept loop runs would be lost; repeat it
  // until Serve has returned, or until no answer is under way: idle
  // keep-alive connections would hold Serve up to the keep-alive time.
  bool stopped = false;
  // Ends at once if Bind never created the server.
  while (server_ && !served_ && !(stopped && answering_ == 0)) {
    if (server_->is_running()) {
      server_->stop();
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Polls every 20 ms until the time is up or a stop begins. 2.5 seconds means 2500 ms, and 0
// returns at once.
void SimServer::Wait(double seconds) const {
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::string SimServer::BaseUrl() const {
  const std::string host = options_.url_host.find(':') != std::string::npos
                               ? "[" + options_.url_host + "]"
                               : options_.url_host;
  return "https://" + host + ":" + std::to_string(port_) + "/";
}

bool SimServer::Encrypted(const std::string& site, const std::string& name) const {
  // Enciphered when --encrypt-all is set or a "<name>.encrypt" marker sits beside the file.
  return options_.encrypt_all || fs::exists(options_.dir + site + "/" + name + ".encrypt");
}

// Sizes are adjusted in order: enciphered length, then CUT_ENCRYPTED, then SIZE_PLUS_ONE, then
// SIZE_ZERO, which overrides all the others. A 20-byte enciphered file is announced as 24, or 25
// with SIZE_PLUS_ONE. Throws when a file must be enciphered but no FileKey is known, and the
// caller turns that into an ERROR answer.
std::string SimServer::ListFiles(const std::string& site, const FaultSet& faults,
                                 long long& count) {
  const std::vector<Listed> files =
      PendingFiles(options_.dir + site + "/", faults.Has("LIST_ALL"), faults.Get("LIST_ORDER"));
  std::string entries;
  for (const Listed& f : files) {
    const bool enc = Encrypted(site, f.name);
    if (enc && !secrets_.file_key)
      throw std::runtime_error("no FileKey to encipher " + f.name + " (--keys)");
    uint64_t size = f.length;
    if (enc) {
      size = EncipheredLength(f.length);
      if (faults.AppliesTo("CUT_ENCRYPTED", f.name)) size = kCutEncryptedLength;
    }
    if (faults.AppliesTo("SIZE_PLUS_ONE", f.name)) ++size;
    if (faults.AppliesTo("SIZE_ZERO", f.name)) size = 0;
    // BAD_TAG: an entry under a name the client does not know.
    const std::string tag = faults.AppliesTo("BAD_TAG", f.name) ? "fil" : "file";
    // The URL uses BaseUrl with the site and name percent-encoded, matching the two path segments
    // the download route captures.
    entries +=
        XmlOpenTag(tag) + XmlStrTag("filename", f.name) + XmlStrTag("path", site) +
        XmlIntTag("size", static_cast<long long>(size)) +
        XmlStrTag("url", BaseUrl() + "files/" + PercentEncode(site) + "/" + PercentEncode(f.name)) +
        XmlBoolTag("encrypted", enc) + XmlBoolTag("zipped", false) + XmlStrTag("site", site) +
        XmlCloseTag(tag);
  }
  // numfiles counts every entry, including those written under the BAD_TAG name.
  count = static_cast<long long>(files.size());
  return Wrap(Header("GetRemoteDistributionFiles", true, site, nullptr) + XmlOpenTag("files") +
              XmlIntTag("numfiles", count) + entries + XmlCloseTag("files"));
}

std::string SimServer::Acknowledge(const std::string& site, const std::string& filename,
                                   const FaultSet& faults, JsonLine& line) {
  const std::string request = "RemoteDistributionComplete";
  // ACK_ERROR is checked before ACK_FAIL, so while it is in force no ACK_FAIL count is used up.
  if (faults.Has("ACK_ERROR")) {
    const std::string msg = faults.Get("ACK_ERROR");
    line.AddBool("applied", false).Add("answer", "ERROR").Add("errormsg", msg);
    return ErrorAnswer(request, site, msg.empty() ? nullptr : &msg);
  }
  if (faults_.TakeAckFailure()) {
    const std::string msg = "Simulated acknowledgement failure";
    line.AddBool("applied", false).Add("answer", "ERROR").Add("errormsg", msg);
    return ErrorAnswer(request, site, &msg);
  }
  bool applied = false;
  {
    // Serialises the moves, so two acknowledgements of the same instruction at once move it once.
    // The second finds nothing and reports applied false.
    std::lock_guard<std::mutex> lock(ack_mutex_);
    const std::string folder = options_.dir + site + "/";
    const std::string ini_path = folder + filename;
    // An instruction that is not pending changes nothing and, unless ERASE_REMOTE_INIFILE is set,
    // is still answered OK.
    if (fs::is_regular_file(ini_path)) {
      const std::string acked = options_.dir + ".acked/" + site + "/";
      fs::create_directories(acked);
      TIniFile ini(ini_path);
      for (const char* key : {"datafilename", "datafilename2"}) {
        const std::string data = ini.ReadString("distribution", key, "");
        // Data names come from the instruction's content, so they must pass IsPlainFileName before
        // being joined to a path. Named data files that are missing are skipped. A failed rename
        // throws and becomes an ERROR answer.
        if (IsPlainFileName(data) && fs::is_regular_file(folder + data)) {
          fs::rename(folder + data, acked + data);
          std::error_code ec;
          // The error_code form makes a missing marker harmless.
          fs::remove(folder + data + ".encrypt", ec);
        }
      }
      // The instruction moves last, so if a data move throws, it stays pending and can be
      // acknowledged again.
      fs::rename(ini_path, acked + filename);
      std::error_code ec;
      fs::remove(ini_path + ".encrypt", ec);
      applied = true;
    }
  }
  line.AddBool("applied", applied);
  // Applied after the moves, so the files are gone even though the answer is ERROR.
  if (faults.Has("ERASE_REMOTE_INIFILE")) {
    const std::string msg = "ERASE_REMOTE_INIFILE: " + filename;
    line.Add("answer", "ERROR").Add("errormsg", msg);
    return ErrorAnswer(request, site, &msg);
  }
  line.Add("answer", "OK").Add("errormsg", "");
  return Wrap(Header(request, true, site, nullptr));
}

// Precedence of answers: POST_STATUS, EMPTY_BODY, a failed login, bad names, INACTIVE/EXCLUDED,
// GET_ERROR, then the real work. Every field comes from the <header> element of the body only.
void SimServer::HandleRequest(const httplib::Request& req, httplib::Response& res) {
  const Answering answering(answering_);
  const FaultSet faults = faults_.Current();
  const std::string header = XmlExtract("header", req.body);
  const std::string request = XmlGetStr("request", header, "");
  const std::string site = XmlGetStr("site", header, "");
  const std::string filename = XmlGetStr("filename", header, "");
  const std::string scribe = XmlGetStr("scribe", header, "");
  const std::string password = XmlGetStr("password", header, "");

  JsonLine line;
  line.Add("kind", "request")
      .Add("remote", req.remote_addr)
      .Add("remote_port", static_cast<long long>(req.remote_port))
      .Add("conn", ConnectionNumber(req))
      .Add("user_agent", req.get_header_value("User-Agent"))
      .Add("connection", req.get_header_value("Connection"))
      .Add("request", request)
      .Add("site", site)
      .Add("filename", filename)
      .Add("errstr", XmlGetStr("errstr", header, ""))
      .Add("scribe", scribe)
      .Add("hosturl", XmlGetStr("hosturl", header, ""))
      .Add("string5", XmlGetStr("String5", header, ""))
      .Add("body", req.body);
  // Stays true when no login is expected, and the journal then records null.
  bool login_ok = true;
  if (secrets_.user) {
    login_ok = scribe == *secrets_.user && password == expected_password_hex_;
    line.AddBool("password_ok", login_ok);
  } else {
    line.AddNull("password_ok");
  }

  const bool is_get = request == "GetRemoteDistributionFiles";
  const bool is_ack = request == "RemoteDistributionComplete";
  // The delay happens before any answer is chosen, so rejected requests are slowed too.
  Wait(faults.Seconds("SLOW_POST"));

  // A null msg is journalled as an empty errormsg and left out of the XML.
  auto answer_error = [&](const std::string* msg) {
    line.Add("answer", "ERROR").Add("errormsg", msg ? *msg : std::string());
    res.set_content(ErrorAnswer(request, site, msg), "text/xml");
  };

  if (faults.Has("POST_STATUS")) {
    const int status = std::atoi(faults.Get("POST_STATUS").c_str());
    // A status outside 100 to 599, or a non-number (atoi gives 0), becomes 500.
    res.status = status >= 100 && status <= 599 ? status : 500;
    line.Add("answer", "HTTP " + std::to_string(res.status));
    res.set_content("simulated HTTP failure", "text/plain");
  } else if (faults.AppliesToRequest("EMPTY_BODY", is_get, is_ack)) {
    line.Add("answer", "EMPTY");
    res.set_content("", "text/xml");
  } else if (!login_ok) {
    const std::string msg = "Invalid user ID or password";
    answer_error(&msg);
  } else if (is_get || is_ack) {
    // Names are checked before they are used to build paths. filename matters only for
    // acknowledgements.
    if (!IsPlainFileName(site) || (is_ack && !IsPlainFileName(filename))) {
      const std::string msg = "Invalid site or file name";
      answer_error(&msg);
    } else if (is_get) {
      if (faults.Has("INACTIVE") || faults.Has("EXCLUDED")) {
        // INACTIVE wins when both are set.
        const std::string msg =
            "Remote site " + site + " is " + (faults.Has("INACTIVE") ? "INACTIVE" : "EXCLUDED");
        answer_error(&msg);
      } else if (faults.Has("GET_ERROR")) {
        const std::string msg = faults.Get("GET_ERROR");
        answer_error(msg.empty() ? nullptr : &msg);
      } else {
        try {
          long long count = 0;
          res.set_content(ListFiles(site, faults, count), "text/xml");
          line.Add("answer", "OK").Add("errormsg", "").Add("numfiles", count);
        } catch (const std::exception& e) {
          const std::string msg = std::string("central-sim: ") + e.what();
          answer_error(&msg);
        }
      }
    } else {
      try {
        res.set_content(Acknowledge(site, filename, faults, line), "text/xml");
      } catch (const std::exception& e) {
        const std::string msg = std::string("central-sim: ") + e.what();
        answer_error(&msg);
      }
    }
  } else {
    const std::string msg = "Unknown request: " + request;
    answer_error(&msg);
  }
  // Goes through the Seconds parser as a byte count: "100" adds 100 blanks, and a fraction is cut
  // down. It also applies to EMPTY and ERROR answers, but not to POST_STATUS statuses of 400 and
  // up.
  if (faults.Has("PAD_ANSWER") && res.status < 400) {
    const double pad = faults.Seconds("PAD_ANSWER");  // bytes
    if (pad > 0) res.body.append(static_cast<size_t>(pad), ' ');
  }
  // Runs after padding, so padding is cut away along with the header's end. An empty body has no
  // closing tag and stays as it is, but the line is still marked malformed.
  if (faults.AppliesToRequest("MALFORMED", is_get, is_ack) && res.status < 400) {
    // As a proxy cutting the answer short would: the header never closes.
    const size_t cut = res.body.find(XmlCloseTag("header"));
    if (cut != std::string::npos) res.body.resize(cut);
    line.AddBool("malformed", true);
  }
  // Written before the handler returns, so the line is in the journal before httplib sends the
  // answer.
  journal_.Write(std::move(line));
}

// Serves a pending file by its two captured path segments, after the SLOW_GET delay. The file is
// enciphered when required, and the size faults are applied in the same order ListFiles uses to
// announce them.
void SimServer::HandleDownload(const httplib::Request& req, httplib::Response& res) {
  const Answering answering(answering_);
  const FaultSet faults = faults_.Current();
  const std::string site = req.matches[1];
  const std::string name = req.matches[2];
  JsonLine line;
  line.Add("kind", "download")
      .Add("remote", req.remote_addr)
      .Add("remote_port", static_cast<long long>(req.remote_port))
      .Add("conn", ConnectionNumber(req))
      .Add("user_agent", req.get_header_value("User-Agent"))
      .Add("connection", req.get_header_value("Connection"))
      .Add("site", site)
      .Add("filename", name)
      .Add("if_modified_since", req.get_header_value("If-Modified-Since"));
  Wait(faults.Seconds("SLOW_GET"));

  const std::string path = options_.dir + site + "/" + name;
  // Uses the same filter as the listing: hidden names and markers are not served. name[0] is safe
  // because the route's pattern needs at least one character.
  const bool listed = IsPlainFileName(site) && IsPlainFileName(name) && name[0] != '.' &&
                      !EndsWithNoCase(name, ".encrypt") && fs::is_regular_file(path);
  if (!listed || faults.AppliesTo("MISSING", name)) {
    res.status = 404;
    res.set_content("not found", "text/plain");
    line.Add("answer", "HTTP 404").Add("errormsg", "").Add("bytes", 0LL);
    journal_.Write(std::move(line));
    return;
  }
  // Shared because the content-provider lambdas below run after this handler returns and must keep
  // the bytes alive.
  auto data = std::make_shared<std::string>();
  try {
    *data = ReadWhole(path);
    if (Encrypted(site, name)) {
      if (!secrets_.file_key) throw std::runtime_error("no FileKey to encipher " + name);
      std::istringstream plain(*data);
      std::ostringstream out;
      CipherStream(plain, out, *secrets_.file_key, TCipherDirection::kEncipher);
      *data = out.str();
      // Cut after enciphering, so the served bytes are the first 5 of the cipher text, matching
      // the size the listing announced.
      if (faults.AppliesTo("CUT_ENCRYPTED", name)) data->resize(kCutEncryptedLength);
    }
  } catch (const std::exception& e) {
    res.status = 500;
    res.set_content(e.what(), "text/plain");
    line.Add("answer", "HTTP 500").Add("errormsg", e.what()).Add("bytes", 0LL);
    journal_.Write(std::move(line));
    return;
  }
  // Applied after CUT_ENCRYPTED, so both together serve 4 bytes. An empty file stays empty.
  if (faults.AppliesTo("SHORT_FILE", name) && !data->empty()) data->pop_back();

  if (faults.AppliesTo("CUT_BODY", name)) {
    // For 1000 bytes, 1000 is announced and bytes 0 to 499 are written. The next call, at offset
    // 500, returns false, which ends the response early.
    const size_t half = data->size() / 2;
    // The journal records the bytes actually sent, which is half, not the announced length.
    line.Add("answer", "CUT").Add("errormsg", "").Add("bytes", static_cast<long long>(half));
    journal_.Write(std::move(line));
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, half](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= half) return false;
                               sink.write(data->data() + offset, std::min(length, half - offset));
                               return true;
                             });
    return;
  }
  line.Add("answer", "OK").Add("errormsg", "").Add("bytes", static_cast<long long>(data->size()));
  journal_.Write(std::move(line));
  // Read through the Seconds parser. Rate 1000 gives 100 bytes every 100 ms. Below 10, the step is
  // still 1 byte, so the least rate is 10 bytes per second.
  const double rate = faults.Seconds("THROTTLE_GET");  // bytes per second
  if (rate > 0) {
    // A slow line that never stalls: a tenth of the rate every 100 ms.
    const size_t step = std::max<size_t>(1, static_cast<size_t>(rate / 10));
    res.set_content_provider(data->size(), "application/octet-stream",
                             [data, step](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(std::chrono::milliseconds(100));
                               // Each call sleeps, then writes at most one step. A failed write,
                               // for example after the client has gone, ends the transfer.
                               return sink.write(data->data() + offset, std::min(length, step));
                             });
    return;
  }
  // With no download faults, the whole body is sent in one piece.
  res.set_content(*data, "application/octet-stream");
}

}  // namespace velm::sim
