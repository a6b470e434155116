/*
 * Builds flat JSON objects key by key with JsonLine and appends them to a file as one object per
 * line through Journal. Journal puts a sequence number and a UTC time with milliseconds in front
 * of each line's own keys, under a mutex, and flushes after every line. The handlers can therefore
 * write their line just before returning the answer.
 */
#include "SimJournal.h"

#include <sys/time.h>

#include <ctime>
#include <stdexcept>

namespace velm::sim {

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void JsonLine::Key(const std::string& key) {
  // Puts a comma before every key except the first. Duplicate keys are not checked.
  if (!body_.empty()) body_ += ",";
  body_ += JsonQuote(key) + ":";
}

JsonLine& JsonLine::Add(const std::string& key, const std::string& value) {
  Key(key);
  body_ += JsonQuote(value);
  return *this;
}

JsonLine& JsonLine::Add(const std::string& key, long long value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::AddBool(const std::string& key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::AddNull(const std::string& key) {
  Key(key);
  body_ += "null";
  return *this;
}

Journal::Journal(const std::string& path) {
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) throw std::runtime_error("cannot open the journal " + path);
}

Journal::~Journal() {
  if (file_) std::fclose(file_);
}

// seq_ is raised under the lock, so numbers in the file start at 1 for each Journal and follow the
// order of writing.
void Journal::Write(JsonLine line) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm utc;
  gmtime_r(&tv.tv_sec, &utc);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<long>(tv.tv_usec / 1000));
  JsonLine head;
  head.Add("seq", ++seq_).Add("time", stamp);
  std::string text = head.Text();
  const std::string rest = line.Text();
  // Joins the two objects: {"seq":1,"time":"T"} loses its closing brace, {"kind":"x"} loses its
  // opening brace, and the result is {"seq":1,"time":"T","kind":"x"}. An empty line "{}" (size 2)
  // adds nothing.
  if (rest.size() > 2) text = text.substr(0, text.size() - 1) + "," + rest.substr(1);
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), file_);
  // Flushed before Write returns, so the line is in the file before the caller sends its answer.
  std::fflush(file_);
}

}  // namespace velm::sim
