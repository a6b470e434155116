// A central server for running the job in-process: a listing brings the files
// scripted for the site, answers are scripted per request, and every request
// is recorded in the order it came. As the real server does, it lists an
// instruction until an acknowledgement of it is accepted.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <sstream>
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
  // How many more acknowledgements of a file name the server refuses.
  std::map<std::string, int> ack_refusals;
  // Acknowledgements of a file name that get no answer at all: the failure's text.
  std::map<std::string, std::string> ack_failures;

  std::vector<std::string> listings;  // the site of each listing asked for
  std::vector<Ack> acks;
  // Called as each acknowledgement arrives, before it is answered.
  std::function<void(const Ack&)> on_ack;

  void DownloadFiles(const std::string& site, const std::string& /*server_name*/,
                     const std::string& folder, const ListingCut& /*on_cut*/,
                     const Skip& skip) override {
    listings.push_back(site);
    if (!listing_answer.empty()) RaiseServerAnswer(kListingRequest, listing_answer);
    if (!download_failure.empty()) throw EVelmError(download_failure);
    std::map<std::string, bool> left_out;
    for (const auto& [name, bytes] : files[site]) {
      if (!skip || !skip(name)) continue;
      left_out[name] = true;
      for (const std::string& data : DataNamesOf(bytes)) left_out[data] = true;
    }
    for (const auto& [name, bytes] : files[site]) {
      if (!left_out.count(name)) WriteFile(folder + name, bytes);
    }
  }

  void ReportComplete(const std::string& site, const std::string& ini_name,
                      const std::string& error_text) override {
    acks.push_back({site, ini_name, error_text});
    if (on_ack) on_ack(acks.back());
    const auto failure = ack_failures.find(ini_name);
    if (failure != ack_failures.end()) throw EVelmError(failure->second);
    const auto answer = ack_answers.find(ini_name);
    if (answer != ack_answers.end()) RaiseServerAnswer(kCompleteRequest, answer->second);
    int& refusals = ack_refusals[ini_name];
    if (refusals > 0) {
      --refusals;
      RaiseServerAnswer(kCompleteRequest, "Acknowledgement refused");
    }
    for (auto& [listed_site, listed] : files) {
      auto it = listed.find(ini_name);
      if (it == listed.end()) continue;
      for (const std::string& data : DataNamesOf(it->second)) listed.erase(data);
      listed.erase(it);
    }
  }

  // The data file names an instruction text gives.
  static std::vector<std::string> DataNamesOf(const std::string& ini_text) {
    std::vector<std::string> names;
    std::istringstream lines(ini_text);
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key == "datafilename" || key == "datafilename2") names.push_back(line.substr(eq + 1));
    }
    return names;
  }
};

}  // namespace velm::test
