#include "command/masking.h"

#include <string_view>

#include "command/catalogue.h"
#include "text/text.h"

namespace command {

namespace {

constexpr std::string_view kMask = "****";

bool separator(char c) { return c == ' ' || c == '\t'; }
bool lineEnd(char c) { return c == '\r' || c == '\n'; }

// The end of the token at start: a word, or, where a value may stand, a
// quoted text up to its closing quote (or the line's end). tabsPart: a tab
// belongs to the word, as the option loop reads words (only spaces part them).
std::size_t tokenEnd(const std::string& line, std::size_t start, bool valuePosition, bool tabsPart = false) {
    std::size_t end = start;
    if (valuePosition && end < line.size() && line[start] == '"') {
        end = start + 1;
        while (end < line.size() && line[end] != '"' && !lineEnd(line[end])) ++end;
        if (end < line.size() && line[end] == '"') ++end;
        return end;
    }
    while (end < line.size() && !lineEnd(line[end]) && line[end] != ' ' && (tabsPart || line[end] != '\t')) ++end;
    return end;
}

struct OptionUse {
    bool takesValue = false;
    bool secret = false;
    bool rest = false;  // the value is the rest of the line
};

OptionUse useOf(const CommandSpec& entry, std::string_view word) {
    OptionUse use;
    if (isServerCommand(entry) && text::equalsIgnoreCase(word, "-s")) {
        use.takesValue = true;
        return use;
    }
    for (const OptionSpec& option : entry.options) {
        if (!text::equalsIgnoreCase(word, option.word)) continue;
        use.takesValue = option.kind != OptionKind::Flag;
        use.secret = option.secret;
        use.rest = option.kind == OptionKind::Rest;
        return use;
    }
    return use;
}

bool hasSecrets(const CommandSpec& entry) {
    for (const OptionSpec& option : entry.options) {
        if (option.secret) return true;
    }
    return false;
}

}  // namespace

std::string maskSecrets(const std::string& line) {
    std::size_t pos = 0;
    while (pos < line.size() && separator(line[pos])) ++pos;
    const std::size_t wordEnd = tokenEnd(line, pos, false);
    const CommandSpec* entry = findCommand(line.substr(pos, wordEnd - pos));
    if (entry == nullptr || !hasSecrets(*entry)) return line;

    std::string masked = line.substr(0, wordEnd);
    pos = wordEnd;
    // A token is masked when the option loop takes it as a secret value, and
    // also whenever it follows a secret option word, whatever the loop makes
    // of it: "login -u -p -p pw" masks both words after the "-p"s.
    bool afterSecretWord = false;
    OptionUse pending;  // the option whose value comes next
    while (pos < line.size()) {
        std::size_t start = pos;
        while (start < line.size() && separator(line[start])) ++start;
        masked.append(line, pos, start - pos);
        if (start >= line.size() || lineEnd(line[start])) {
            // The option loop takes tabs after the spaces as a value of their own.
            std::size_t spaceStart = pos;
            while (spaceStart < start && line[spaceStart] == ' ') ++spaceStart;
            if ((afterSecretWord || (pending.takesValue && pending.secret)) && spaceStart < start) {
                masked.resize(masked.size() - (start - spaceStart));
                masked += kMask;
            }
            masked.append(line, start, std::string::npos);
            break;
        }
        const bool valuePosition = pending.takesValue || afterSecretWord;
        if (valuePosition && (pending.secret || afterSecretWord) && pending.rest) {
            std::size_t end = start;
            while (end < line.size() && !lineEnd(line[end])) ++end;
            masked += kMask;
            masked.append(line, end, std::string::npos);
            return masked;
        }
        // Only where the loop takes a value may it be quoted; after a secret
        // option word that the loop took as a value, the next word is masked
        // as a plain word.
        const bool quotable = pending.takesValue;
        std::size_t end = tokenEnd(line, start, quotable);
        const std::string_view token(line.data() + start, end - start);
        const bool mask = afterSecretWord || (pending.takesValue && pending.secret);
        if (mask) {
            // The option loop parts words by spaces alone: its value may begin
            // with the tabs skipped above and run on past a tab. The mask covers
            // both readings, from the end of the spaces to the end of the
            // space-parted word, so that masking the result again changes nothing.
            std::size_t spaceStart = pos;
            while (spaceStart < line.size() && line[spaceStart] == ' ') ++spaceStart;
            const std::size_t loopEnd = tokenEnd(line, spaceStart, quotable, true);
            // After a closing quote the option loop reads on at once: a quoted
            // value ends there; a word runs to the next space.
            if (!(quotable && line[start] == '"')) {
                while (end < line.size() && line[end] != ' ' && !lineEnd(line[end])) ++end;
            }
            if (loopEnd > end && !(quotable && line[spaceStart] == '"')) end = loopEnd;
            masked.resize(masked.size() - (start - spaceStart));
            masked += kMask;
            // What the loop reads on with after a quote stays a word of its own.
            if (end < line.size() && !separator(line[end]) && !lineEnd(line[end])) masked += ' ';
        } else {
            masked.append(token);
        }
        const OptionUse use = pending.takesValue ? OptionUse() : useOf(*entry, token);
        afterSecretWord = useOf(*entry, token).secret;
        pending = use;
        pos = end;
    }
    return masked;
}

}  // namespace command
