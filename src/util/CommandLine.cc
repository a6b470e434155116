/*
 * Keeps a process-wide copy of the command-line parameters, without argv[0], behind a mutex.
 * SetCommandLine replaces that copy and ParamValue searches it, while ParseSiteList splits a
 * sitelist value into site names.
 */
#include "util/CommandLine.h"

#include <mutex>

#include "util/Text.h"

namespace velm {

namespace {

std::mutex& CommandLineMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& CommandLineParams() {
  static std::vector<std::string> params;
  return params;
}

}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> params;
  // A null argv entry becomes an empty parameter.
  for (int i = 1; i < argc; ++i) params.emplace_back(argv[i] ? argv[i] : "");
  SetCommandLine(params);
}

void SetCommandLine(const std::vector<std::string>& params) {
  std::lock_guard<std::mutex> lock(CommandLineMutex());
  CommandLineParams() = params;
}

bool ParamValue(const std::string& key, std::string& value) {
  value.clear();
  std::lock_guard<std::mutex> lock(CommandLineMutex());
  const std::vector<std::string>& params = CommandLineParams();
  if (params.empty()) return false;
  const std::string upper_key = UpperCase(key);
  for (const std::string& param : params) {
    // The key may appear anywhere in a parameter and the value is what follows it, so key
    // "sitelist=" in "/SITELIST=A,B" gives "A,B".
    const size_t pos = UpperCase(param).find(upper_key);
    if (pos != std::string::npos) {
      value = param.substr(pos + key.size(), 99);
      return true;
    }
  }
  return false;
}

std::vector<std::string> ParseSiteList(const std::string& value) {
  std::string text = StripChar('A', ' ', value);
  ReplaceText(text, ";", ",");
  std::vector<std::string> sites;
  size_t i = 0;
  while (i < text.size()) {
    std::string item;
    // Example: `a; "b""c" ,,d` becomes `a,"b""c",,d` and yields the items a, b"c and d.
    if (text[i] == '"') {
      // A quoted item: "" inside stands for one quote.
      ++i;
      while (i < text.size()) {
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            item += '"';
            i += 2;
            continue;
          }
          // Any text between a closing quote and the next comma is dropped.
          ++i;
          break;
        }
        item += text[i++];
      }
      while (i < text.size() && text[i] != ',') ++i;
    } else {
      const size_t end = text.find(',', i);
      item = text.substr(i, end == std::string::npos ? std::string::npos : end - i);
      i = end == std::string::npos ? text.size() : end;
    }
    if (i < text.size()) ++i;  // the comma
    if (!item.empty()) sites.push_back(item);
  }
  return sites;
}

}  // namespace velm
