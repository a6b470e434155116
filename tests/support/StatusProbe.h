// A status server seen from outside: raw HTTP exchanges on loopback, and its
// metrics read and judged as Prometheus would.
#pragma once

#include <map>
#include <string>

namespace velm::test {

struct HttpAnswer {
  int status = 0;
  std::string headers;  // the header block, lines as sent
  std::string body;
};
// One request over a fresh loopback connection; `request` is sent as is and
// the answer read until the server closes the connection. Status 0 when it
// closed it without an answer.
HttpAnswer HttpExchange(int port, const std::string& request);
HttpAnswer HttpGet(int port, const std::string& target, const std::string& extra_headers = "");

// Samples of a text exposition: "name{labels}" to value.
std::map<std::string, double> MetricSamples(const std::string& exposition);
// promtool's verdict on an exposition: "" when it passes its checks.
std::string PromtoolProblems(const std::string& exposition);
// Whether alert `alert` of the rules the README gives fires on the samples of
// `exposition` held for ten minutes, for series with `labels` (as the alert
// carries them: "code" -> "VMREMDIST"); promtool evaluates. Throws
// std::runtime_error when promtool cannot run the rules.
bool ReadmeAlertFires(const std::string& exposition, const std::string& alert,
                      const std::map<std::string, std::string>& labels);

}  // namespace velm::test
