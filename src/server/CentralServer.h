// What the remote distribution job asks of the central web server, behind a
// small interface so the job can be run against a scripted server.
//
// Failures are raised: a refusal by the server as the EServerAnswer its text
// stands for (server/ServerAnswer.h), anything else (no connection, a broken
// download) as EVelmError with the message of the layer that failed.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace velm {

class THTTPClient;

class CentralServer {
 public:
  // Told that whole instructions were left for want of room in one answer:
  // `taken` files of the `listed` were fetched, the rest wait.
  using ListingCut = std::function<void(int taken, int listed)>;
  // Whether a listed file is here already (waiting, or in the sent folder), so
  // it is not fetched again.
  using Skip = std::function<bool(const std::string& file_name)>;

  virtual ~CentralServer() = default;
  // Asks for the files waiting for `site` (the request names `server_name` as
  // the asking machine) and fetches whole instructions into `folder` (each
  // instruction file with the data files it names, the instruction file
  // last), leaving the files fetched before a failure. Instruction files
  // `skip` names are here already: they are not fetched again, nor their data.
  virtual void DownloadFiles(const std::string& site, const std::string& server_name,
                             const std::string& folder, const ListingCut& on_cut,
                             const Skip& skip) = 0;
  // Acknowledges the instruction file `ini_name` of `site`: `error_text`
  // empty when it was carried out, else why not.
  virtual void ReportComplete(const std::string& site, const std::string& ini_name,
                              const std::string& error_text) = 0;
};

// The central server over HTTPS, at the installation's HostURL with its
// stored user and password: a new THTTPClient for each listing, one kept for
// the acknowledgements, which come in runs (its transfer handle and its warm
// connection are set up once, not once an acknowledgement).
class HTTPCentralServer : public CentralServer {
 public:
  HTTPCentralServer();
  ~HTTPCentralServer() override;
  void DownloadFiles(const std::string& site, const std::string& server_name,
                     const std::string& folder, const ListingCut& on_cut,
                     const Skip& skip) override;
  void ReportComplete(const std::string& site, const std::string& ini_name,
                      const std::string& error_text) override;

 private:
  std::unique_ptr<THTTPClient> reporter_;
};

// Fills the parts every request of the job carries: the server's address,
// the installation's user and scrambled password, the site.
void PrepareJobRequest(THTTPClient& client, const std::string& request, const std::string& site);

}  // namespace velm
