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

  std::string DataFileName;
  std::string DataFileName2;
  std::string Site;
  std::string ReportKey;
  std::string VelmJob;
  std::string DevCode;
  std::string DevType;  // "P" print, "O" interface output; compared exactly
  std::string AddrCode;
  std::string CopyDesc;
  int32_t Copies = 0;  // 0 is printed once by the job
  std::string RemotePrinterName;
  std::string RemotePath;
  std::string RemoteFileName;
  std::string RemoteFileName2;
};

}  // namespace velm
