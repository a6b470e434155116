#include "TextOut.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace velm::jobctl {

std::string Printable(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') {
      c = ' ';
    } else if (u < 32 || u == 127) {
      c = '?';
    }
  }
  return out;
}

int OutputWidth() {
  if (!isatty(STDOUT_FILENO)) return 0;
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  const int from_env = columns ? std::atoi(columns) : 0;
  return from_env > 0 ? from_env : 80;
}

std::string CutToWidth(const std::string& line, int width) {
  if (width <= 0 || line.size() <= static_cast<size_t>(width)) return line;
  return line.substr(0, static_cast<size_t>(width));
}

void Columns::Add(std::vector<std::string> cells) {
  for (std::string& cell : cells) cell = Printable(cell);
  rows_.push_back(std::move(cells));
}

void Columns::Print(std::ostream& out, int width) const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) line += "  ";
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size(), ' ');
    }
    line = CutToWidth(line, width);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
}

}  // namespace velm::jobctl
