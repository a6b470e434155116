// The client of the central web server: posts one request over HTTPS, checks
// the answer and downloads the files it lists. One object per conversation.
//
// Transport is libcurl with one easy handle per client, reused across the
// client's requests so the connection is kept alive. Certificate and host-name
// verification are always on; Globals().CACertFile, when set, replaces the
// system's trust store. Transfers pump the calling thread's event loop and are
// cut when a stop was requested (RequestTransferAbort).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/uXML.h"

namespace velm {

class AtomicFile;

// Process-wide stop of transfers in progress: the service's stop handling sets
// it (from any thread); every running transfer then ends with an error.
void RequestTransferAbort();
void ClearTransferAbort();
bool TransferAbortRequested();

// Sent with every request and download.
inline constexpr const char* kHTTPUserAgent =
    "Mozilla/5.0+(Windows+NT+10.0;+WOW64)+AppleWebKit/537.36+(KHTML,+like+Gecko)+Chrome/"
    "54.0.2840.99+Safari/+Velmoria";
inline constexpr const char* kHTTPIfModifiedSince = "Sat, 29 Oct 1994 12:00:00 GMT";
inline constexpr const char* kRequestPath = "revoveda.dll/request";
// The most an answer to a request may hold: a listing of thousands of files
// takes a few MiB.
inline constexpr size_t kMaxAnswerBytes = 16 * 1024 * 1024;

// A download is received under a hidden name in its folder and renamed into
// place only when whole and checked (and deciphered when flagged).

class THTTPClient {
 public:
  THTTPClient();
  ~THTTPClient();
  THTTPClient(const THTTPClient&) = delete;
  THTTPClient& operator=(const THTTPClient&) = delete;

  // Posts Request to HostURL + "revoveda.dll/request" and reads the answer.
  // Transport failures raise "SendRequest Failed. Error=" + libcurl's reason;
  // the answer's own failures are raised by ProcessResponse unprefixed, a
  // refusal by the server as what it stands for (RaiseServerAnswer).
  void SendRequest(int timeout_seconds);
  // ResponseText into Response; raises when empty, unreadable or an error.
  void ProcessResponse();
  // Downloads every file of Response into `folder` (created when missing);
  // stops at the first failure, leaving the files fetched before it.
  void GetFiles(const std::string& folder, int timeout_seconds);
  // Downloads whole instructions of Response (all listed entries, in listing
  // order, whatever order the server lists files in): each instruction file
  // (".ini") with the listed data files it names, while they fit in `budget`
  // files; the instruction file takes its name last, so it never waits here
  // without its data. Files `skip` says are here already are left, and so is
  // a listed file that no instruction taken names. Returns the files fetched;
  // `left_out` counts the instructions left for want of room.
  int GetInstructions(const std::string& folder,
                      const std::function<bool(const std::string&)>& skip, int budget,
                      int timeout_seconds, int& left_out);

  std::string ResponseText;
  bool AllowHTTPCompression = false;
  bool Downloading = false;
  std::string HostURL;
  TXMLRequest Request;
  TXMLResponse Response;
  int64_t ExpectedSize = 0;

 private:
  class Connection;
  void DownloadFile(const std::string& folder, const TXMLFileEntry& entry, int timeout_seconds);
  std::unique_ptr<AtomicFile> Receive(const std::string& folder, const TXMLFileEntry& entry,
                                      int timeout_seconds);
  static void CommitDownload(AtomicFile& complete, const std::string& local);
  void Fetch(const std::string& url, AtomicFile& target, int timeout_seconds);
  void CloseConnection();

  std::unique_ptr<Connection> connection_;
};

}  // namespace velm
