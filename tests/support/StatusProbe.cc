/*
 * Talks to a server from outside over plain loopback sockets, and checks its Prometheus text
 * output with the promtool program, run through the shell. HttpExchange sends one raw request per
 * connection and splits the reply; HttpGet wraps it for GET. MetricSamples turns an exposition
 * into name-to-value pairs, and ReadmeAlertFires feeds these to promtool as series held steady for
 * ten minutes, tested against the first block of alert rules in the README.
 */
#include "support/StatusProbe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "support/TestSupport.h"

namespace velm::test {

HttpAnswer HttpExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  timeval timeout{20, 0};
  // Bounds each recv to 20 seconds, so a server that never closes ends the read loop with an error
  // instead of hanging the test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  // The server may answer and close before reading all of an oversized request.
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a peer that already closed into a failed send instead of SIGPIPE; the
    // loop then stops sending and still reads whatever answer came.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, n);
  close(fd);

  HttpAnswer answer;
  const size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return answer;
  // Index 9 follows "HTTP/1.x ", so "HTTP/1.1 404 Not Found" gives 404.
  answer.status = std::stoi(raw.substr(9, 3));
  // Keeps the CRLF of the last header line but not the blank line; the body starts after the
  // four-byte separator.
  answer.headers = raw.substr(0, end + 2);
  answer.body = raw.substr(end + 4);
  return answer;
}

std::map<std::string, double> MetricSamples(const std::string& exposition) {
  std::map<std::string, double> samples;
  size_t start = 0;
  while (start < exposition.size()) {
    size_t end = exposition.find('\n', start);
    if (end == std::string::npos) end = exposition.size();
    const std::string line = exposition.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The key is everything before the last space, so spaces inside label values stay in the key:
    // `up{job="a b"} 1` maps `up{job="a b"}` to 1. A repeated key keeps its last value.
    const size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

std::string PromtoolProblems(const std::string& exposition) {
  TempDir dir;
  WriteFile(dir / "metrics.txt", exposition);
  const std::string command =
      "promtool check metrics < " + dir / "metrics.txt" + " > " + dir / "verdict.txt" + " 2>&1";
  const int status = std::system(command.c_str());
  const std::string verdict = ReadFile(dir / "verdict.txt");
  return status == 0 ? "" : "promtool: " + verdict;
}

namespace {

// The first YAML block of the README that holds alert rules.
std::string ReadmeRules() {
  const std::string readme = ReadFile(std::string(VELM_SOURCE_DIR) + "/README.md");
  for (size_t at = readme.find("```yaml\n"); at != std::string::npos;
       at = readme.find("```yaml\n", at + 1)) {
    const size_t start = at + 8;
    const size_t end = readme.find("```", start);
    const std::string block = readme.substr(start, end - start);
    if (block.find("- alert:") != std::string::npos) return block;
  }
  throw std::runtime_error("the README gives no alert rules");
}

}  // namespace

bool ReadmeAlertFires(const std::string& exposition, const std::string& alert,
                      const std::map<std::string, std::string>& labels) {
  TempDir dir;
  WriteFile(dir / "rules.yml", ReadmeRules());
  std::string test =
      "rule_files: [rules.yml]\nevaluation_interval: 1m\ntests:\n"
      "  - interval: 1m\n    input_series:\n";
  for (const auto& [series, value] : MetricSamples(exposition)) {
    char number[64];
    // %.17g prints enough digits for the double to read back unchanged.
    std::snprintf(number, sizeof number, "%.17g", value);
    // In promtool's series notation 'vx10' is the value at 0m followed by ten more one-minute
    // steps, so each series lasts up to the 10m evaluation time.
    test += "      - series: '" + series + "'\n        values: '" + number + "x10'\n";
  }
  test += "    alert_rule_test:\n      - eval_time: 10m\n        alertname: " + alert +
          "\n        exp_alerts:\n";
  test += "          - exp_labels:\n";
  for (const auto& [key, value] : labels) test += "              " + key + ": '" + value + "'\n";
  WriteFile(dir / "test.yml", test);
  const std::string command =
      "cd " + dir.path() + " && promtool test rules test.yml > out.txt 2>&1";
  const int status = std::system(command.c_str());
  const std::string out = ReadFile(dir / "out.txt");
  if (status == 0) return true;
  // Expected firing, found none: the output says so; anything else is a broken rule file.
  if (out.find("got:[]") != std::string::npos || out.find("got: []") != std::string::npos)
    return false;
  throw std::runtime_error("promtool could not test the README's rules: " + out + "\n" + test);
}

HttpAnswer HttpGet(int port, const std::string& target, const std::string& extra_headers) {
  // Connection: close makes the server end the connection after its answer, and that is what ends
  // HttpExchange's read loop; each extra header must end in CRLF.
  return HttpExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
                                "Connection: close\r\n\r\n");
}

}  // namespace velm::test
