/*
 * Holds the report status codes in two tables: a fixed array of descriptions for
 * StatusDescription, and the display list that TReportStatus builds in its constructor. Both
 * process-wide objects are function-local statics, and namespace-scope references make sure each
 * is built during start-up.
 */
#include "distribution/uReportStatus.h"

#include <cstring>

namespace velm {

namespace {

struct CodeDescription {
  const char* code;
  const char* description;
};

// Holds "IM" and "IP", which the TReportStatus list lacks, and none of the group codes "AL", "AU"
// and "UD".
constexpr CodeDescription kDescriptions[] = {
    {"IM", "IMPORTING"},       {"UN", "UNTYPED"},         {"UH", "HOLD"},
    {"UE", "EXPORTED"},        {"IP", "IN PROGRESS"},     {"TR", "TRANSCRIBED"},
    {"NR", "ON REVIEW"},       {"SR", "SITE REVIEW"},     {"PR", "PROVIDER REVIEW"},
    {"RH", "REVIEW HOLD"},     {"RC", "REVIEW COMPLETE"}, {"ES", "ON E-SIGN"},
    {"DP", "DISTRIB PENDING"}, {"DE", "DELIVERED"},       {"ND", "NO DICTATION"},
    {"RD", "DELETED"},         {"SH", "USER HOLD"},
};

// Built when the program starts, like the log object beside them; the
// accessors below also work from other static initialisers.
TReportStatus& report_status_at_start = ReportStatus();
TSiteFileOverrides& site_file_overrides_at_start = SiteFileOverrides();

}  // namespace

void StatusDescription(const std::string& code, std::string& result) {
  for (const CodeDescription& entry : kDescriptions) {
    if (code == entry.code) {
      result = entry.description;
      return;
    }
  }
}

TReportStatus::TReportStatus()
    : list_{"UN=UNTYPED",         "UH=HOLD",        "UE=EXPORTED",
            "ND=NO DICTATION",    "TR=TRANSCRIBED", "NR=ON REVIEW",
            "RH=REVIEW HOLD",     "SR=SITE REVIEW", "PR=PROVIDER REVIEW",
            "RC=REVIEW COMPLETE", "ES=ON E-SIGN",   "DP=DISTRIB PENDING",
            "DE=DELIVERED",       "AL=ALL",         "AU=ALL UNTYPED",
            "UD=UNDELIVERED",     "RD=DELETED",     "SH=USER HOLD"} {}

std::string TReportStatus::ValueOf(const std::string& code) const {
  for (const std::string& entry : list_) {
    const size_t eq = entry.find('=');
    // The text before "=" must equal code exactly, so "U" does not match "UN=UNTYPED"; an entry
    // without "=" gives npos and never matches.
    if (entry.compare(0, eq, code) == 0 && eq == code.size()) return entry.substr(eq + 1);
  }
  return "";
}

// Built on first call, so it is ready even when another static initialiser asks for it before this
// file's references run.
TReportStatus& ReportStatus() {
  static TReportStatus instance;
  return instance;
}

TSiteFileOverrides& SiteFileOverrides() {
  static TSiteFileOverrides instance;
  return instance;
}

}  // namespace velm
