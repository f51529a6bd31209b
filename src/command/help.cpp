/*
 * Builds the help text as one string, from a fixed introduction, a wrapped note on what the
 * command port refuses, and one passage for each catalogue entry. Usage text is split at its own
 * line breaks, while summaries are wrapped to the room right of the description column. The two
 * are then merged, the description starting beside the last syntax line when that is short enough.
 * Nothing is cached, so each call renders the catalogue afresh.
 */
#include "command/help.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "command/catalogue.h"

namespace command {

namespace {

// These lines are broken by hand and do not pass through wrapped. The number range quoted here is
// the one actionFailure enforces, so the two have to change together.
const char* const kIntroduction =
    "Tolvane command language\n"
    "========================\n"
    "A command is a word followed by options; each option value is one word, or\n"
    "a text in double quotes that may hold spaces: -c \"core show channels\".\n"
    "Every server command also takes \"-s <server>\": its name, or an address only\n"
    "one server has (default: the first server by name).\n"
    "[...] is optional; <...> is a value. A missing option gets the Reply\n"
    "\"Response:Failure\" with a Message that names it; nothing is sent then.\n"
    "Each server command sends one manager action; README.md lists them all, with\n"
    "the options' kinds and the failure Messages. A number past\n"
    "-2147483648..2147483647 is refused with a Message naming its option.\n"
    "Console only: help, cls, quit.\n";

// Where each description line begins, and the width no description line
// goes past (a longer word stands alone).
constexpr std::size_t kDescriptionColumn = 35;
// Leaves 79 - 35 = 44 characters for each description line.
constexpr std::size_t kWidth = 79;
// A syntax line this long or shorter has its description beside it.
constexpr std::size_t kBesideAtMost = kDescriptionColumn - 2;
constexpr const char* kExampleIndent = "    ";

// The pieces of text between the given separator.
std::vector<std::string> split(std::string_view text, char separator) {
    // Empty pieces are kept: "a||b" cut at '|' gives "a", "" and "b", and an empty text gives one
    // empty piece. renderHelp relies on that to get a syntax line for a command without options.
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t at = text.find(separator); at != std::string_view::npos; at = text.find(separator, from)) {
        pieces.emplace_back(text.substr(from, at - from));
        from = at + 1;
    }
    pieces.emplace_back(text.substr(from));
    return pieces;
}

// The words of a text in lines of at most width characters.
std::vector<std::string> wrapped(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& word : split(text, ' ')) {
        // Runs of spaces leave empty pieces, which are dropped so that words end up one space
        // apart.
        if (word.empty()) continue;
        // The 1 is the space before the word. With a width of 10, "hello" and "word" fit exactly
        // (5 + 1 + 4), while "hello" and "world" break. An empty line takes its word whatever the
        // length.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

std::string renderHelp() {
    std::string out = kIntroduction;
    const std::string kept = "Console only too, refused on the command port: the events command and the actions " +
                             sharedSessionActionsText() +
                             ", which change what a manager session sends every client of it; a client watches.";
    for (const std::string& line : wrapped(kept, kWidth)) out += line + "\n";
    out += "\n";
    for (const CommandSpec& entry : catalogue()) {
        // The syntax: the word and its options, continued under the first option.
        std::vector<std::string> syntax;
        // As wide as the word and its space: "ping" gives 5 spaces, so later usage lines start
        // under the first option.
        const std::string indent(std::strlen(entry.word) + 1, ' ');
        for (const std::string& piece : split(entry.usage, '\n')) {
            if (syntax.empty()) {
                syntax.push_back(std::string(entry.word) + (piece.empty() ? "" : " " + piece));
            } else {
                syntax.push_back(indent + piece);
            }
        }
        const std::vector<std::string> description = wrapped(entry.summary, kWidth - kDescriptionColumn);
        std::size_t next = 0;
        for (std::size_t i = 0; i < syntax.size(); ++i) {
            out += syntax[i];
            const bool last = i + 1 == syntax.size();
            // The description may start only beside the last syntax line. A line of 33 characters
            // still leaves 2 spaces before column 35; one of 34 sends the whole description to the
            // lines below.
            if (last && syntax[i].size() <= kBesideAtMost && next < description.size()) {
                out += std::string(kDescriptionColumn - syntax[i].size(), ' ') + description[next++];
            }
            out += "\n";
        }
        // Goes on from next, which is 1 when the first line already stands beside the syntax and 0
        // otherwise.
        for (; next < description.size(); ++next) {
            out += std::string(kDescriptionColumn, ' ') + description[next] + "\n";
        }
        out += std::string(kExampleIndent) + entry.example + "\n";
    }
    return out;
}

}  // namespace command
