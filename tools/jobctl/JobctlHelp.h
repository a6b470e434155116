// The help texts of jobctl.
#pragma once

#include <string>

namespace velm::jobctl {

// Help on a command, on "fields", or the overview for an empty topic; empty
// text for an unknown topic.
std::string HelpText(const std::string& topic);

}  // namespace velm::jobctl
