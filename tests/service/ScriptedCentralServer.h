// A central server for running the job in-process: a listing brings the files
// scripted for the site, answers are scripted per request, and every request
// is recorded in the order it came.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "server/CentralServer.h"
#include "server/ServerAnswer.h"
#include "support/TestSupport.h"
#include "util/VelmError.h"

namespace velm::test {

class ScriptedCentralServer : public CentralServer {
 public:
  struct Ack {
    std::string site, filename, errstr;
  };
  using Files = std::map<std::string, std::string>;  // name -> bytes

  // What the listing of a site brings.
  std::map<std::string, Files> files;
  // The server's error text for every listing, empty when it answers.
  std::string listing_answer;
  // A failure before an answer (no connection, a broken download), empty when none.
  std::string download_failure;
  // The server's error text for acknowledgements of a file name.
  std::map<std::string, std::string> ack_answers;

  std::vector<std::string> listings;  // the site of each listing asked for
  std::vector<Ack> acks;

  void DownloadFiles(const std::string& site, const std::string& /*server_name*/,
                     const std::string& folder, const ListingCut& /*on_cut*/) override {
    listings.push_back(site);
    if (!listing_answer.empty()) RaiseServerAnswer(kListingRequest, listing_answer);
    if (!download_failure.empty()) throw EVelmError(download_failure);
    for (const auto& [name, bytes] : files[site]) WriteFile(folder + name, bytes);
  }

  void ReportComplete(const std::string& site, const std::string& ini_name,
                      const std::string& error_text) override {
    acks.push_back({site, ini_name, error_text});
    const auto answer = ack_answers.find(ini_name);
    if (answer != ack_answers.end()) RaiseServerAnswer(kCompleteRequest, answer->second);
  }
};

}  // namespace velm::test
