// One distribution instruction: the in-memory form of an instruction file
// (profile file, section "distribution").
#pragma once

#include <cstdint>
#include <string>

namespace velm {

class TRemDist {
 public:
  // Loads folder + file_name (simply joined). Every field is cleared first; a
  // missing file or section gives all texts empty and Copies 1. Texts are cut
  // to 255 characters; a "copies" value that is not a number gives 1.
  void LoadFromFile(const std::string& folder, const std::string& file_name);
  void Clear();  // texts empty, Copies 0

  // The device type, compared ignoring case: a server that writes "p" means print.
  bool IsPrint() const;
  bool IsInterface() const;
  // Whether "copies" is missing, empty, or a whole decimal number that fits
  // Copies. Anything else ("1e3", "2 copies", 4294967297) is no number of
  // copies, though Copies reads 1 for it.
  bool CopiesValid() const;

  std::string DataFileName;
  std::string DataFileName2;
  std::string Site;
  std::string ReportKey;
  std::string VelmJob;
  std::string DevCode;
  std::string DevType;  // "P" print, "O" interface output, as written
  std::string AddrCode;
  std::string CopyDesc;
  int32_t Copies = 0;      // 0 is printed once by the job
  std::string CopiesText;  // "copies" as written; empty when missing
  std::string RemotePrinterName;
  std::string RemotePath;
  std::string RemoteFileName;
  std::string RemoteFileName2;
};

}  // namespace velm
