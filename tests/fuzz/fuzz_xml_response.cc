// Element walk and response reading over arbitrary server output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/uXML.h"
#include "server/zXML.h"

namespace {

void CheckResponse(const velm::TXMLResponse& r) {
  if (r.numfiles < 0 || r.numfiles > velm::kMaxResponseFiles) std::abort();
  for (const velm::TXMLFileEntry& e : r.Files)
    if (e.filename.size() > 255 || e.url.size() > 255 || e.trans_date.size() > 255) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Walk every element of the text in turn.
  velm::TXmlElement element;
  std::string_view rest = text;
  for (int i = 0; i < 1000 && velm::XmlNextElement(rest, element); ++i) {
    if (element.remainder.size() >= rest.size()) std::abort();  // must advance
    rest = element.remainder;
  }

  static velm::TXMLResponse response;
  response.Parse(text);
  CheckResponse(response);

  // The same bytes as a file list, so the walk over entries is reached often.
  const int announced = size > 0 ? data[0] % 8 : 1;
  response.Parse("<r><header><status>OK</status></header><files><numfiles>" +
                 std::to_string(announced) + "</numfiles>" + text + "</files></r>");
  CheckResponse(response);
  return 0;
}
