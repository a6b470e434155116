// Element readers of the system's XML dialect (no general parser).
#pragma once

#include <string>

namespace velm {

std::string XmlExtract(const std::string& name, const std::string& text);
std::string XmlGetStr(const std::string& name, const std::string& text, const std::string& def);
long long XmlGetInt(const std::string& name, const std::string& text, long long def);
bool XmlGetBool(const std::string& name, const std::string& text, bool def);
bool XmlIsTrue(const std::string& text);

}  // namespace velm
