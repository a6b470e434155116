#include "server/uHTTPClient.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "config/SiteFolders.h"
#include "config/uGlobal.h"
#include "platform/EventLoop.h"
#include "server/ServerAnswer.h"
#include "server/uCipher.h"
#include "util/AtomicFile.h"
#include "util/FileOps.h"
#include "util/FolderWalk.h"
#include "util/IniFile.h"
#include "util/Paths.h"
#include "util/TestHooks.h"
#include "util/Text.h"
#include "util/VelmError.h"
#include "util/Waits.h"

namespace velm {
namespace {

std::atomic<bool> g_transfer_abort{false};

constexpr int kFirstFileWaitTicks = 18;  // about 1000 ms
constexpr int kNextFileWaitTicks = 9;    // about 500 ms
constexpr const char* kDownloadSuffix = ".part";
constexpr const char* kDecipherSuffix = ".dec";

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections and TLS sessions are shared by every client object in the
// process: each request is still its own object and its own POST, but after
// the first it rides a warm connection. libcurl reuses a connection or a
// session only for the same host, port and TLS settings (CA file,
// verification), so none crosses to another server or trust store; a reused
// connection the server closed meanwhile is retried once on a new one.
std::mutex g_share_locks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_share_locks[data].lock();
}
void UnlockShare(CURL*, curl_lock_data data, void*) {
  g_share_locks[data].unlock();
}

CURLSH* MakeShare(std::initializer_list<curl_lock_data> what) {
  CURLSH* s = curl_share_init();
  if (!s) return nullptr;
  bool ok = curl_share_setopt(s, CURLSHOPT_LOCKFUNC, LockShare) == CURLSHE_OK &&
            curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, UnlockShare) == CURLSHE_OK;
  for (const curl_lock_data data : what)
    ok = ok && curl_share_setopt(s, CURLSHOPT_SHARE, data) == CURLSHE_OK;
  if (ok) return s;
  curl_share_cleanup(s);
  return nullptr;
}

CURLSH* ProcessShare() {
  static CURLSH* const share = [] {
    CURLSH* s = MakeShare({CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION});
    // Without a shared connection cache, sessions alone still save the
    // full handshake; without either, every conversation starts afresh.
    return s ? s : MakeShare({CURL_LOCK_DATA_SSL_SESSION});
  }();
  return share;
}

// Warm connections outlive the conversation: a program the service starts
// meanwhile must not inherit them.
int MarkCloseOnExec(void*, curl_socket_t socket, curlsocktype) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags >= 0) ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
  return CURL_SOCKOPT_OK;
}

bool RemoveFile(const std::string& path) {
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Temporary files of a process that was killed mid-download.
void EraseLeftoverTemps(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 1 && name[0] == '.' && name != ".." &&
        (EndsWith(name, kDownloadSuffix) || EndsWith(name, kDecipherSuffix)))
      leftovers.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : leftovers) RemoveFile(folder + name);
}

}  // namespace

void RequestTransferAbort() {
  g_transfer_abort = true;
}
void ClearTransferAbort() {
  g_transfer_abort = false;
}
bool TransferAbortRequested() {
  return g_transfer_abort;
}

// One libcurl easy handle. Received data goes to the sink set by Prepare; a
// sink that throws ends the transfer and its message becomes the reason.
class THTTPClient::Connection {
 public:
  using Sink = std::function<void(const char* data, size_t size)>;

  // `fresh`: the first transfer opens a new connection rather than take a
  // warm one from the shared cache.
  explicit Connection(bool fresh = false) : fresh_(fresh) {
    InitCurlOnce();
    easy_ = curl_easy_init();
    if (!easy_) throw EVelmError("libcurl could not create a transfer handle");
  }
  ~Connection() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  CURL* handle() const { return easy_; }

  // Forgets the previous request's options (the open connection stays) and
  // sets what every transfer of this client needs.
  void Prepare(const std::string& url, int timeout_seconds,
               const std::vector<std::string>& extra_headers, Sink sink) {
    curl_easy_reset(easy_);
    curl_slist_free_all(headers_);
    headers_ = nullptr;
    sink_ = std::move(sink);
    sink_error_.clear();
    error_[0] = '\0';

    std::vector<std::string> headers = {"Connection: Keep-Alive", "Expect:"};
    headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
    for (const std::string& h : headers) {
      curl_slist* grown = curl_slist_append(headers_, h.c_str());
      if (!grown) throw EVelmError("libcurl: out of memory");
      headers_ = grown;
    }

    Set(CURLOPT_URL, url.c_str());
    Set(CURLOPT_ERRORBUFFER, error_);
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_USERAGENT, kHTTPUserAgent);
    Set(CURLOPT_HTTPHEADER, headers_);
    Set(CURLOPT_FAILONERROR, 1L);
    // Download addresses come from the server's answer: only HTTPS may be
    // reached, never a local file or another protocol libcurl happens to know.
    Set(CURLOPT_PROTOCOLS_STR, "https");
    Set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    Set(CURLOPT_SSL_VERIFYPEER, 1L);
    Set(CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string& ca_file = Globals().CACertFile;
    if (!ca_file.empty()) {
      Set(CURLOPT_CAINFO, ca_file.c_str());
      Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // The time-out bounds connecting and any stretch without a byte; the
    // installation's floor (MinTransferRate over SlowTransferSeconds, or the
    // time-out when shorter) a line that moves but trickles. A large file on a
    // slow but honest line still arrives.
    if (timeout_seconds > 0) {
      const GlobalSettings& g = Globals();
      Set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_seconds));
      Set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<int64_t>(1, g.MinTransferRate)));
      Set(CURLOPT_LOW_SPEED_TIME,
          static_cast<long>(g.MinTransferRate > 0 ? std::min(timeout_seconds, g.SlowTransferSeconds)
                                                  : timeout_seconds));
    }
    Set(CURLOPT_WRITEFUNCTION, &Connection::OnWrite);
    Set(CURLOPT_WRITEDATA, this);
    Set(CURLOPT_NOPROGRESS, 0L);
    Set(CURLOPT_XFERINFOFUNCTION, &Connection::OnProgress);
    Set(CURLOPT_XFERINFODATA, this);
    if (CURLSH* share = ProcessShare()) Set(CURLOPT_SHARE, share);
    Set(CURLOPT_SOCKOPTFUNCTION, &MarkCloseOnExec);
    if (fresh_) Set(CURLOPT_FRESH_CONNECT, 1L);
    fresh_ = false;
  }

  template <typename T>
  void Set(CURLoption option, T value) {
    const CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code != CURLE_OK) throw EVelmError(curl_easy_strerror(code));
  }

  // Runs the transfer; raises EVelmError with the reason when it fails.
  void Perform() {
    const CURLcode code = curl_easy_perform(easy_);
    if (code == CURLE_OK) return;
    if (!sink_error_.empty()) throw EVelmError(sink_error_);
    // Say why in the words an operator reads, not libcurl's "Callback aborted".
    if (code == CURLE_ABORTED_BY_CALLBACK && TransferAbortRequested()) {
      throw EVelmError("transfer cut short by a stop request");
    }
    std::string reason = error_[0] != '\0' ? std::string(error_) : curl_easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      // libcurl's words for the floor; say where it is set.
      if (reason.rfind("Operation too slow", 0) == 0 && Globals().MinTransferRate > 0) {
        reason += "; the floor is ads.ini [velmoria] MinTransferRate over SlowTransferSeconds";
      }
      reason = "Operation timed out (" + reason + ")";
    }
    throw EVelmError(reason);
  }

 private:
  static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
    auto* c = static_cast<Connection*>(self);
    const size_t bytes = size * count;
    try {
      c->sink_(data, bytes);
      return bytes;
    } catch (const std::exception& e) {
      c->sink_error_ = e.what();
    } catch (...) {
      c->sink_error_ = "Unknown error while receiving data";
    }
    return CURL_WRITEFUNC_ERROR;
  }

  // Keeps the main loop turning (the heartbeat goes on during long transfers)
  // and cuts the transfer when a stop was requested.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<Connection*>(self);
    try {
      // Re-entrant: the heartbeat and a stop request may run (never another
      // transfer: the run timer is off for the whole run); the stop is
      // checked just below.
      PumpOnce();
    } catch (const std::exception& e) {
      c->sink_error_ = e.what();
      return 1;
    } catch (...) {
      c->sink_error_ = "Unknown error while processing messages";
      return 1;
    }
    return TransferAbortRequested() ? 1 : 0;
  }

  bool fresh_ = false;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
  Sink sink_;
  std::string sink_error_;
};

THTTPClient::THTTPClient() : connection_(std::make_unique<Connection>()) {
  Request.Clear();
  Response.Clear();
}

THTTPClient::~THTTPClient() = default;

void THTTPClient::CloseConnection() {
  // After a failure this client starts on a new connection, whatever the
  // shared cache still holds; a failure here is ignored.
  try {
    connection_ = std::make_unique<Connection>(true);
  } catch (...) {
  }
}

void THTTPClient::SendRequest(int timeout_seconds) {
  ResponseText.clear();
  Downloading = false;
  const std::string url = AddFwdSlash(HostURL) + kRequestPath;
  Request.hosturl = HostURL;
  try {
    const std::string body = Request.GetXML();
    connection_->Prepare(url, timeout_seconds, {}, [this](const char* data, size_t size) {
      if (Downloading) return;
      // Held in memory: refused as it arrives, not once it is all there.
      if (size > kMaxAnswerBytes - ResponseText.size()) {
        throw EVelmError("The server's answer is larger than " + std::to_string(kMaxAnswerBytes) +
                         " bytes");
      }
      ResponseText.append(data, size);
    });
    connection_->Set(CURLOPT_POST, 1L);
    connection_->Set(CURLOPT_POSTFIELDS, body.data());
    connection_->Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    connection_->Perform();
  } catch (const std::exception& e) {
    CloseConnection();
    throw EVelmError(std::string("SendRequest Failed. Error=") + e.what());
  }
  ProcessResponse();
}

void THTTPClient::ProcessResponse() {
  if (ResponseText.empty()) throw EVelmError("No response received in ProcessResponse");
  if (!Response.Parse(ResponseText)) throw EVelmError(Response.ParseMessage);
  if (Response.error) RaiseServerAnswer(Request.request, Response.errormsg);
}

void THTTPClient::GetFiles(const std::string& folder, int timeout_seconds) {
  const std::string target = AddSlash(TrimRight(folder));
  ForceDir(target);
  EraseLeftoverTemps(target);
  const int count = std::min<int>(Response.numfiles, kMaxResponseFiles);
  // A refused name is skipped and reported once the others have arrived: one
  // bad entry the server keeps listing must not hold back the site's other files.
  std::string refused;
  int fetched = 0;
  for (int k = 0; k < count; ++k) {
    const TXMLFileEntry& entry = Response.Files[k];
    // The name comes from the server and is joined to our folder.
    if (!IsSiteFileName(entry.filename)) {
      if (refused.empty())
        refused = "GetFiles: Invalid file name \"" + entry.filename +
                  "\" (not a plain file name, hidden, or the sent folder's); URL: " + entry.url;
      continue;
    }
    WaitTicks(DownloadWaitTicks(fetched++ == 0 ? kFirstFileWaitTicks : kNextFileWaitTicks));
    DownloadFile(target, entry, timeout_seconds);
  }
  if (!refused.empty()) throw EVelmError(refused);
}

void THTTPClient::Fetch(const std::string& url, AtomicFile& target, int timeout_seconds) {
  connection_->Prepare(
      url, timeout_seconds, {std::string("If-Modified-Since: ") + kHTTPIfModifiedSince},
      [&target](const char* data, size_t size) {
        try {
          target.Write(data, size);
        } catch (const EInOutError& e) {
          if (e.code() != ENOSPC) throw;
          throw EInOutError("Error writing file: " + target.temp_path() + " (the device is full)",
                            ENOSPC);
        }
      });
  connection_->Set(CURLOPT_HTTPGET, 1L);
  if (AllowHTTPCompression) connection_->Set(CURLOPT_ACCEPT_ENCODING, "");
  connection_->Perform();
}

// Received and deciphered data live under fresh hidden names (AtomicFile,
// "." + name + "." + token + ".part" or ".dec", which the leftover sweep of
// GetFiles matches); only a whole, checked file takes the name.
void THTTPClient::DownloadFile(const std::string& folder, const TXMLFileEntry& entry,
                               int timeout_seconds) {
  std::unique_ptr<AtomicFile> complete = Receive(folder, entry, timeout_seconds);
  CommitDownload(*complete, folder + entry.filename);
}

void THTTPClient::CommitDownload(AtomicFile& complete, const std::string& local) {
  const std::string temp = complete.temp_path();
  try {
    // Never over a file that appeared meanwhile.
    complete.Commit(AtomicFile::Policy::kMustNotExist);
  } catch (const EInOutError&) {
    throw EVelmError("Unable to rename " + temp + " to " + local);
  }
}

// The file whole, checked and deciphered under its hidden name, not yet in place.
std::unique_ptr<AtomicFile> THTTPClient::Receive(const std::string& folder,
                                                 const TXMLFileEntry& entry, int timeout_seconds) {
  const std::string local = folder + entry.filename;

  EraseFiles(local);
  ExpectedSize = entry.size;
  auto received = std::make_unique<AtomicFile>(local, kDownloadSuffix);
  Downloading = true;
  try {
    Fetch(entry.url + "?", *received, timeout_seconds);
  } catch (const std::exception& e) {
    Downloading = false;
    const std::string temp = received->temp_path();
    const bool erased = received->Discard();
    std::string message = std::string(e.what()) + " ";
    if (!IsBlank(entry.url)) message += " (" + entry.url + ")";
    if (!erased) message += " (Could not erase local file: " + temp + ")";
    throw EVelmError(message);
  }
  Downloading = false;

  struct stat st;
  if (lstat(received->temp_path().c_str(), &st) != 0)
    throw EVelmError("GetFiles: Downloaded file not found: " + local + "\rURL: " + entry.url);
  if (ExpectedSize > 0 && st.st_size != ExpectedSize)
    throw EVelmError("GetFiles: Filesize mismatch on file: " + local);

  if (!entry.encrypted) return received;
  auto deciphered = std::make_unique<AtomicFile>(local, kDecipherSuffix);
  DecryptFile(received->temp_path(), deciphered->temp_path());
  received->Discard();
  return deciphered;
}

namespace {

bool IsInstructionFile(const std::string& name) {
  return name.size() > 4 && SameText(name.substr(name.size() - 4), ".ini");
}

// The listed entry of a data file an instruction names: that name, else the
// one entry whose name matches it ignoring case; null when none or several.
const TXMLFileEntry* ListedData(const std::vector<const TXMLFileEntry*>& listed,
                                const std::string& name) {
  const TXMLFileEntry* match = nullptr;
  int matches = 0;
  for (const TXMLFileEntry* entry : listed) {
    if (entry->filename == name) return entry;
    if (SameText(entry->filename, name)) {
      match = entry;
      ++matches;
    }
  }
  return matches == 1 ? match : nullptr;
}

}  // namespace

int THTTPClient::GetInstructions(const std::string& folder,
                                 const std::function<bool(const std::string&)>& skip, int budget,
                                 int timeout_seconds, int& left_out) {
  const std::string target = AddSlash(TrimRight(folder));
  ForceDir(target);
  EraseLeftoverTemps(target);
  left_out = 0;
  std::vector<const TXMLFileEntry*> listed;
  for (int k = 0; k < std::min<int>(Response.numfiles, kMaxResponseFiles); ++k)
    listed.push_back(&Response.Files[k]);
  for (const TXMLFileEntry& entry : Response.More) listed.push_back(&entry);

  std::string refused;
  std::set<std::string> fetched_data;
  int fetched = 0;
  auto wait = [&fetched] {
    WaitTicks(DownloadWaitTicks(fetched == 0 ? kFirstFileWaitTicks : kNextFileWaitTicks));
  };
  for (const TXMLFileEntry* ini_entry : listed) {
    if (!IsInstructionFile(ini_entry->filename)) continue;
    // Names come from the server and are joined to our folder.
    if (!IsSiteFileName(ini_entry->filename)) {
      if (refused.empty())
        refused =
            "GetFiles: Invalid file name \"" + ini_entry->filename +
            "\" (not a plain file name, hidden, or the sent folder's); URL: " + ini_entry->url;
      continue;
    }
    if (skip && skip(ini_entry->filename)) continue;
    if (budget < 1) {
      ++left_out;
      continue;
    }
    wait();
    std::unique_ptr<AtomicFile> ini = Receive(target, *ini_entry, timeout_seconds);
    ++fetched;
    std::vector<const TXMLFileEntry*> data;
    const TIniFile profile(ini->temp_path());
    for (const char* key : {"datafilename", "datafilename2"}) {
      const std::string name = profile.ReadString("distribution", key, "");
      if (name.empty() || !IsSiteFileName(name) || (skip && skip(name))) continue;
      const TXMLFileEntry* entry = ListedData(listed, name);
      if (entry == nullptr || fetched_data.count(entry->filename)) continue;
      if (!data.empty() && data.front() == entry) continue;
      data.push_back(entry);
    }
    if (1 + static_cast<int>(data.size()) > budget) {
      budget = 0;
      ++left_out;
      continue;  // `ini` goes unfetched; it comes whole in a later listing
    }
    for (const TXMLFileEntry* entry : data) {
      wait();
      DownloadFile(target, *entry, timeout_seconds);
      fetched_data.insert(entry->filename);
      ++fetched;
    }
    // Last: an instruction never waits here without the data it names.
    CommitDownload(*ini, target + ini_entry->filename);
    budget -= 1 + static_cast<int>(data.size());
  }
  if (!refused.empty()) throw EVelmError(refused);
  return fetched;
}

}  // namespace velm
