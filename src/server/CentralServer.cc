/*
 * Talks to the central server through THTTPClient, one request per call. PrepareJobRequest fills
 * the address, credentials, request name and site. DownloadFiles uses a new client each time,
 * sends the listing request and lets GetInstructions fetch whole instructions. ReportComplete
 * reuses one client, created on first use. Errors from SendRequest are not caught here; they reach
 * the caller.
 */
#include "server/CentralServer.h"

#include "config/uGlobal.h"
#include "server/ServerAnswer.h"
#include "server/uHTTPClient.h"
#include "server/uXML.h"

namespace velm {
namespace {

constexpr int kServerTimeoutSeconds = 120;

}  // namespace

void PrepareJobRequest(THTTPClient& client, const std::string& request, const std::string& site) {
  const GlobalSettings& g = Globals();
  client.HostURL = g.HostURL;
  // Clearing both keeps fields of an earlier request or answer from carrying over, which matters
  // for the reused acknowledgement client.
  client.Request.Clear();
  client.Response.Clear();
  client.Request.request = request;
  client.Request.scribe = g.VelmoriaUserID;
  client.Request.password = HexStr(ScrambleText(g.VelmoriaPassword));
  client.Request.site = site;
}

void HTTPCentralServer::DownloadFiles(const std::string& site, const std::string& server_name,
                                      const std::string& folder, const ListingCut& on_cut,
                                      const Skip& skip) {
  THTTPClient client;
  PrepareJobRequest(client, kListingRequest, site);
  client.Request.String5 = server_name;
  client.SendRequest(kServerTimeoutSeconds);
  int left_out = 0;
  // At most kMaxResponseFiles files are fetched; left_out counts the instructions that did not
  // fit.
  const int fetched =
      client.GetInstructions(folder, skip, kMaxResponseFiles, kServerTimeoutSeconds, left_out);
  // The rest is listed again once these are acknowledged.
  if (left_out > 0 && on_cut) on_cut(fetched, client.Response.listed);
}

HTTPCentralServer::HTTPCentralServer() = default;
HTTPCentralServer::~HTTPCentralServer() = default;

void HTTPCentralServer::ReportComplete(const std::string& site, const std::string& ini_name,
                                       const std::string& error_text) {
  // Created on first use and kept, so later acknowledgements use the same client.
  if (!reporter_) reporter_ = std::make_unique<THTTPClient>();
  THTTPClient& client = *reporter_;
  PrepareJobRequest(client, kCompleteRequest, site);
  client.Request.filename = ini_name;
  client.Request.errstr = error_text;
  client.SendRequest(kServerTimeoutSeconds);
}

}  // namespace velm
