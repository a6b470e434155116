/*
 * Reads an instruction's profile section into TRemDist. Texts are capped at 255 characters, and
 * copies is read both as a number and as written, so CopiesValid can tell a real number from one
 * that only defaulted.
 */
#include "distribution/uRemDist.h"

#include <algorithm>
#include <limits>

#include "util/IniFile.h"
#include "util/Text.h"

namespace velm {
namespace {

const char kSection[] = "distribution";
constexpr std::size_t kShortText = 255;

std::string ReadShort(const TIniFile& ini, const char* key) {
  std::string value = ini.ReadString(kSection, key, "");
  if (value.size() > kShortText) value.resize(kShortText);
  return value;
}

int32_t ReadCopies(const TIniFile& ini) {
  // A missing copies key gives 1.
  const long long value = ini.ReadInteger(kSection, "copies", 1);
  // Not a 32-bit number is not a number.
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return 1;
  return static_cast<int32_t>(value);
}

}  // namespace

bool TRemDist::IsPrint() const {
  return SameText(DevType, "P");
}

bool TRemDist::IsInterface() const {
  return SameText(DevType, "O");
}

bool TRemDist::CopiesValid() const {
  // A missing copies key counts as valid.
  if (CopiesText.empty()) return true;
  const bool sign = CopiesText[0] == '-' || CopiesText[0] == '+';
  std::string digits = CopiesText.substr(sign ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  // Leading zeros go, but one digit always stays: "0007" gives "7", "000" gives "0".
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // More than 10 digits cannot fit int32; the check also keeps stoll from overflowing.
  if (digits.size() > 10) return false;
  // "4294967297" has 10 digits and passes the length check, but its value exceeds int32 and fails
  // the range check below.
  const long long value = std::stoll(digits) * (CopiesText[0] == '-' ? -1 : 1);
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

void TRemDist::Clear() {
  *this = TRemDist();
}

void TRemDist::LoadFromFile(const std::string& folder, const std::string& file_name) {
  // Cleared so no field from an earlier load survives a key that is now missing.
  Clear();
  const TIniFile ini(folder + file_name);
  DataFileName = ReadShort(ini, "datafilename");
  DataFileName2 = ReadShort(ini, "datafilename2");
  Site = ReadShort(ini, "site");
  ReportKey = ReadShort(ini, "reportkey");
  VelmJob = ReadShort(ini, "velmjob");
  DevCode = ReadShort(ini, "devcode");
  DevType = ReadShort(ini, "devtype");
  AddrCode = ReadShort(ini, "addrcode");
  CopyDesc = ReadShort(ini, "copydesc");
  // Copies holds the parsed number and CopiesText the raw text, which CopiesValid checks.
  Copies = ReadCopies(ini);
  CopiesText = ReadShort(ini, "copies");
  RemotePrinterName = ReadShort(ini, "remoteprintername");
  RemotePath = ReadShort(ini, "remotepath");
  RemoteFileName = ReadShort(ini, "remotefilename");
  RemoteFileName2 = ReadShort(ini, "remotefilename2");
}

}  // namespace velm
