// How a command line may be logged: the values of the options the catalogue
// marks as secret are masked.
#pragma once

#include <string>

namespace command {

// The line with every secret option value replaced by "****". Words are parted
// by spaces and tabs (tabs too, so that no spelling slips through); the
// command word is matched in any case; a quoted value is masked whole; only
// the first line is a command, the rest is returned as it came.
std::string maskSecrets(const std::string& line);

}  // namespace command
