// How a command line may be logged: the values of the options the catalogue
// marks as secret are masked.
#pragma once

#include <string>
#include <string_view>

namespace command {

// A login line (its first word "login", in any letter case) as its command
// word and, when given once as a plain word, its user name ("login -u admin
// ****"): everything else is masked, whatever it is.
// Any other line: the line with every value the option loop reads as a secret replaced by
// "****": a quoted value whole, a value that runs to the line's end whole.
// The line is read as the loop reads it and once more with tabs as spaces;
// text after a CR or LF is read as more arguments of the same command.
std::string maskSecrets(const std::string& line);

struct CommandSpec;
// True when maskSecrets would hand the line back as it is, known without
// reading its options: one line of printable bytes whose command (entry, the
// catalogue's entry of its first word, or null) has no secret option and no
// fields.
bool nothingToMask(std::string_view line, const CommandSpec* entry);

}  // namespace command
