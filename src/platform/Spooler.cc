// The spooler on CUPS: destinations are the printer list, a document is one job
// holding one raw document sent through the destination API.
//
// Error codes are CUPS's own (`ipp_status_t`) in decimal, followed by CUPS's
// words for them in parentheses, e.g. "1030 (The printer or class does not
// exist.)". Each failure is captured the moment it happens, before any other
// CUPS call can replace it, and kept per thread as CUPS keeps its own.
#include "platform/Spooler.h"

#include <cups/cups.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace velm {
namespace {

// Long enough for a busy scheduler, short enough that a stalled one cannot
// hold the service past its stop deadline.
constexpr int kConnectTimeoutMs = 15000;
constexpr double kIoTimeoutSeconds = 15.0;

thread_local std::string t_last_error;
thread_local ipp_status_t t_last_status = IPP_STATUS_OK;

void RememberError(ipp_status_t code, const char* words) {
  t_last_status = code;
  t_last_error = std::to_string(static_cast<int>(code));
  if (words != nullptr && *words != '\0') {
    t_last_error += " (";
    t_last_error += words;
    t_last_error += ")";
  }
}

void RememberCupsError() {
  RememberError(cupsLastError(), cupsLastErrorString());
}

bool Failed(ipp_status_t status) {
  return status > IPP_STATUS_OK_CONFLICTING;
}

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;

struct DestFree {
  void operator()(cups_dest_t* dest) const { cupsFreeDests(1, dest); }
};
using DestPtr = std::unique_ptr<cups_dest_t, DestFree>;

struct DestInfoFree {
  void operator()(cups_dinfo_t* info) const { cupsFreeDestInfo(info); }
};
using DestInfoPtr = std::unique_ptr<cups_dinfo_t, DestInfoFree>;

int GiveUpWaiting(http_t*, void*) {
  return 0;
}

// A connection of our own to the scheduler (cupsServer(): CUPS_SERVER,
// client.conf or the local socket), so that a job's streamed request never
// shares the thread's default connection with another call.
HttpPtr ConnectToScheduler() {
  errno = 0;
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              kConnectTimeoutMs, nullptr);
  if (http == nullptr) {
    if (Failed(cupsLastError())) {
      RememberCupsError();
    } else {
      RememberError(IPP_STATUS_ERROR_SERVICE_UNAVAILABLE,
                    errno != 0 ? std::strerror(errno) : "Unable to connect to the scheduler");
    }
    return nullptr;
  }
  httpSetTimeout(http, kIoTimeoutSeconds, GiveUpWaiting, nullptr);
  return HttpPtr(http);
}

std::string DestName(const cups_dest_t& dest) {
  std::string name = dest.name;
  if (dest.instance != nullptr) {
    name += '/';
    name += dest.instance;
  }
  return name;
}

// "name/instance" names an lpoptions instance of a queue.
DestPtr FindDest(http_t* http, const std::string& printer) {
  const size_t slash = printer.find('/');
  const std::string name = printer.substr(0, slash);
  const std::string instance = slash == std::string::npos ? "" : printer.substr(slash + 1);
  cups_dest_t* dest =
      cupsGetNamedDest(http, name.c_str(), instance.empty() ? nullptr : instance.c_str());
  if (dest == nullptr) RememberCupsError();
  return DestPtr(dest);
}

class CupsSpoolJob : public SpoolJob {
 public:
  CupsSpoolJob(HttpPtr http, DestPtr dest, DestInfoPtr info, int job_id, std::string title)
      : http_(std::move(http)),
        dest_(std::move(dest)),
        info_(std::move(info)),
        job_id_(job_id),
        title_(std::move(title)) {}

  ~CupsSpoolJob() override {
    if (!finished_) Cancel();
  }

  size_t Write(const void* data, size_t size) override {
    if (failed_ || finished_ || cancelled_) return 0;
    if (size == 0) return 0;
    if (!document_open_) {
      // Opened with the first bytes: the scheduler takes no empty document.
      if (cupsStartDestDocument(http_.get(), dest_.get(), info_.get(), job_id_, title_.c_str(),
                                CUPS_FORMAT_RAW, 0, nullptr, 1) != HTTP_STATUS_CONTINUE) {
        return Fail();
      }
      document_open_ = true;
    }
    if (cupsWriteRequestData(http_.get(), static_cast<const char*>(data), size) !=
        HTTP_STATUS_CONTINUE) {
      return Fail();
    }
    return size;
  }

  bool Finish() override {
    if (failed_ || cancelled_) return false;
    if (finished_) return true;
    // A job without bytes is closed without a document: nothing reaches the printer.
    const ipp_status_t status =
        document_open_ ? cupsFinishDestDocument(http_.get(), dest_.get(), info_.get())
                       : cupsCloseDestJob(http_.get(), dest_.get(), info_.get(), job_id_);
    document_open_ = false;
    if (Failed(status)) {
      RememberCupsError();
      failed_ = true;
      return false;
    }
    finished_ = true;
    return true;
  }

  void Cancel() override {
    if (finished_ || cancelled_) return;
    cancelled_ = true;
    // A request cut off mid-stream leaves the connection unusable; the cancel
    // goes over a fresh one. Its outcome does not replace the error that led here.
    const std::string kept_error = t_last_error;
    const ipp_status_t kept_status = t_last_status;
    if (document_open_ || failed_ || http_ == nullptr) http_ = ConnectToScheduler();
    document_open_ = false;
    if (http_ != nullptr) cupsCancelDestJob(http_.get(), dest_.get(), job_id_);
    t_last_error = kept_error;
    t_last_status = kept_status;
  }

 private:
  size_t Fail() {
    RememberCupsError();
    failed_ = true;
    return 0;
  }

  HttpPtr http_;
  DestPtr dest_;
  DestInfoPtr info_;
  const int job_id_;
  const std::string title_;
  bool document_open_ = false;
  bool failed_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
};

class CupsSpooler : public Spooler {
 public:
  std::vector<std::string> Printers(bool& ok) override {
    ok = false;
    std::vector<std::string> names;
    HttpPtr http = ConnectToScheduler();
    if (http == nullptr) return names;
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http.get(), &dests);
    // No queue at all is an answer, not a failure.
    if (count == 0 && Failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
      RememberCupsError();
      cupsFreeDests(count, dests);
      return names;
    }
    for (int i = 0; i < count; ++i) names.push_back(DestName(dests[i]));
    cupsFreeDests(count, dests);
    ok = true;
    return names;
  }

  std::string DefaultPrinter(bool& ok) override {
    ok = false;
    HttpPtr http = ConnectToScheduler();
    if (http == nullptr) return "";
    // The user's default (LPDEST, PRINTER, lpoptions) before the scheduler's.
    cups_dest_t* dest = cupsGetNamedDest(http.get(), nullptr, nullptr);
    if (dest == nullptr) {
      if (cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
        RememberCupsError();
        return "";
      }
      ok = true;
      return "";
    }
    const std::string name = DestName(*dest);
    cupsFreeDests(1, dest);
    ok = true;
    return name;
  }

  bool HasPrinter(const std::string& name) override {
    if (name.empty()) return false;
    HttpPtr http = ConnectToScheduler();
    if (http == nullptr) return false;
    return FindDest(http.get(), name) != nullptr;
  }

  std::unique_ptr<SpoolJob> StartDocument(const std::string& printer,
                                          const std::string& title) override {
    HttpPtr http = ConnectToScheduler();
    if (http == nullptr) return nullptr;
    DestPtr dest = FindDest(http.get(), printer);
    if (dest == nullptr) return nullptr;
    DestInfoPtr info(cupsCopyDestInfo(http.get(), dest.get()));
    if (info == nullptr) {
      RememberCupsError();
      return nullptr;
    }
    int job_id = 0;
    const ipp_status_t status =
        cupsCreateDestJob(http.get(), dest.get(), info.get(), &job_id, title.c_str(), 0, nullptr);
    if (Failed(status) || job_id <= 0) {
      RememberCupsError();
      return nullptr;
    }
    return std::make_unique<CupsSpoolJob>(std::move(http), std::move(dest), std::move(info), job_id,
                                          title);
  }

  std::string LastError() override { return t_last_error; }

  bool LastErrorIsTransient() override {
    switch (t_last_status) {
      case IPP_STATUS_ERROR_TIMEOUT:
      case IPP_STATUS_ERROR_INTERNAL:  // libcups's own code for a connection that broke
      case IPP_STATUS_ERROR_SERVICE_UNAVAILABLE:
      case IPP_STATUS_ERROR_DEVICE:
      case IPP_STATUS_ERROR_TEMPORARY:
      case IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS:
      case IPP_STATUS_ERROR_BUSY:
      case IPP_STATUS_ERROR_PRINTER_IS_DEACTIVATED:
        return true;
      default:
        return false;
    }
  }
};

std::atomic<Spooler*> g_replacement{nullptr};

}  // namespace

Spooler& SystemSpooler() {
  static CupsSpooler cups;
  Spooler* replacement = g_replacement.load();
  return replacement != nullptr ? *replacement : cups;
}

void SetSystemSpooler(Spooler* spooler) {
  g_replacement.store(spooler);
}

}  // namespace velm
