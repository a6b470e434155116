// Instruction file loading over arbitrary file content.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "distribution/uRemDist.h"

namespace {

// Ends in "/" because LoadFromFile takes the folder and the file name apart; made once per
// process.
std::string TempFolder() {
  static const std::string folder = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz-remdist-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern + "/";
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string folder = TempFolder();
  std::FILE* file = std::fopen((folder + "job.ini").c_str(), "wb");
  if (!file) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);

  velm::TRemDist dist;
  // Whatever job.ini holds, each text field listed below must come out at most 255 characters
  // long.
  dist.LoadFromFile(folder, "job.ini");
  for (const std::string* text :
       {&dist.DataFileName, &dist.DataFileName2, &dist.Site, &dist.ReportKey, &dist.VelmJob,
        &dist.DevCode, &dist.DevType, &dist.AddrCode, &dist.CopyDesc, &dist.RemotePrinterName,
        &dist.RemotePath, &dist.RemoteFileName, &dist.RemoteFileName2})
    if (text->size() > 255) std::abort();
  return 0;
}
