// The command list the console's help shows (help.txt), rendered from the
// catalogue: the catalogue is its one source, and run/help.txt is kept equal
// to the rendering by the docs test.
#pragma once

#include <string>

namespace command {

// An introduction to the command language, then every command of the
// catalogue in its order: the word with its options (and a line that breaks
// when they do not fit), what it does from column 36 on, and its example.
// Lines end with LF.
std::string renderHelp();

}  // namespace command
