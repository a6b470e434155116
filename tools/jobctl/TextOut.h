// Output helpers: table values made safe for a terminal, aligned columns, the
// terminal's width.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace velm::jobctl {

// The value with control characters shown as "?" (a tab as a blank): texts in
// the tables come partly from outside (server answers in error texts) and must
// not drive the terminal.
std::string Printable(const std::string& value);

// The value as UTF-8: well-formed UTF-8 sequences as they are, every other
// byte read as Windows-1252, the code page a Windows server sends its names
// in (its five unassigned bytes as U+FFFD). JSON, metrics and the status page
// must pass on only UTF-8, and show such a name as it was meant.
std::string AsUtf8(const std::string& value);

// Columns of standard output when it is a terminal; 0 when it is not (no cut).
int OutputWidth();

// The line cut to `width` characters; `width` 0 keeps it whole.
std::string CutToWidth(const std::string& line, int width);

// Rows of cells printed with each column as wide as its widest cell; the last
// column is not padded.
class Columns {
 public:
  void Add(std::vector<std::string> cells);
  // Writes every row, each cut to `width` (0: no cut).
  void Print(std::ostream& out, int width) const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace velm::jobctl
