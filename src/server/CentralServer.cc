#include "server/CentralServer.h"

#include "config/uGlobal.h"
#include "server/ServerAnswer.h"
#include "server/uHTTPClient.h"
#include "server/uXML.h"
#include "util/zFunc.h"

namespace velm {
namespace {

constexpr int kServerTimeoutSeconds = 120;

// "r1.ini" and "r1.dat" belong to one instruction.
std::string BaseNameOf(const std::string& file_name) {
  return file_name.substr(0, file_name.rfind('.'));
}

}  // namespace

void PrepareJobRequest(THTTPClient& client, const std::string& request, const std::string& site) {
  const GlobalSettings& g = Globals();
  client.HostURL = g.HostURL;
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
  TXMLResponse& listing = client.Response;
  if (listing.listed > listing.numfiles) {
    // The rest is listed again once these are acknowledged. The instruction
    // the cut runs through waits whole: its files sit side by side in the list.
    const std::string cut_group = UpperCase(BaseNameOf(listing.first_left_out));
    while (listing.numfiles > 0 &&
           UpperCase(BaseNameOf(listing.Files[listing.numfiles - 1].filename)) == cut_group) {
      --listing.numfiles;
    }
    if (on_cut) on_cut(listing.numfiles, listing.listed);
  }
  if (skip) {
    int kept = 0;
    for (int k = 0; k < listing.numfiles; ++k) {
      if (skip(listing.Files[k].filename)) continue;
      if (kept != k) listing.Files[kept] = listing.Files[k];
      ++kept;
    }
    listing.numfiles = kept;
  }
  client.GetFiles(folder, kServerTimeoutSeconds);
}

void HTTPCentralServer::ReportComplete(const std::string& site, const std::string& ini_name,
                                       const std::string& error_text) {
  THTTPClient client;
  PrepareJobRequest(client, kCompleteRequest, site);
  client.Request.filename = ini_name;
  client.Request.errstr = error_text;
  client.SendRequest(kServerTimeoutSeconds);
}

}  // namespace velm
