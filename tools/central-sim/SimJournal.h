// The simulator's journal: one flat JSON object per line, appended and flushed
// before the answer leaves, so a client that got its answer finds the line.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace velm::sim {

// One journal line under construction. Texts are byte strings: bytes above
// 127 and control characters are written as \u00XX.
class JsonLine {
 public:
  JsonLine& Add(const std::string& key, const std::string& value);
  JsonLine& Add(const std::string& key, const char* value) { return Add(key, std::string(value)); }
  JsonLine& Add(const std::string& key, long long value);
  JsonLine& AddBool(const std::string& key, bool value);
  JsonLine& AddNull(const std::string& key);
  std::string Text() const { return "{" + body_ + "}"; }

 private:
  void Key(const std::string& key);
  std::string body_;
};

std::string JsonQuote(const std::string& text);

class Journal {
 public:
  explicit Journal(const std::string& path);  // raises std::runtime_error
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Adds seq and time, then writes the line.
  void Write(JsonLine line);

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
  long long seq_ = 0;
};

}  // namespace velm::sim
