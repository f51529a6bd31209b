#include "command/masking.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "command/catalogue.h"
#include "text/text.h"

namespace command {

namespace {

constexpr std::string_view kMask = "****";

using Span = std::pair<std::size_t, std::size_t>;  // [first, second) in the line

bool lineEnd(char c) { return c == '\r' || c == '\n'; }

bool spelledAsSecretOption(const CommandSpec& entry, std::string_view word) {
    for (const OptionSpec& option : entry.options) {
        if (option.secret && text::equalsIgnoreCase(word, option.word)) return true;
    }
    return false;
}

bool hasSecrets(const CommandSpec& entry) {
    for (const OptionSpec& option : entry.options) {
        if (option.secret || option.kind == OptionKind::Field) return true;
    }
    return false;
}

// The part of a NAME=VALUE token (quotes included) that holds a secret: what
// follows the '=' up to a closing quote when the name says secret; the whole
// token when a secret name has no '='.
Span secretFieldPart(std::string_view token, std::size_t start) {
    const std::size_t equals = token.find('=');
    if (!secretFieldName(token.substr(0, equals))) return {start, start};
    if (equals == std::string_view::npos) return {start, start + token.size()};
    const bool closed = token.size() > 1 && token.front() == '"' && token.back() == '"';
    return {start + equals + 1, start + token.size() - (closed ? 1 : 0)};
}

// The spans of one argument text (beginning at offset in the line) that the
// option loop reads as secret values, and, whatever the loop makes of it,
// whatever it reads right after a word or value spelled like a secret option
// word: "login -u -p -p pw" hides both reads after the first "-p".
void secretSpansOf(const CommandSpec& entry, std::string_view arguments, std::size_t offset,
                   std::vector<Span>& spans) {
    std::vector<OptionRead> reads;
    readOptions(entry, arguments, true, &reads);
    bool maskNext = false;
    for (const OptionRead& read : reads) {
        const bool secretValue = read.value && read.option != nullptr && read.option->secret;
        if ((secretValue || maskNext) && read.end > read.start) spans.emplace_back(offset + read.start, offset + read.end);
        if (read.value && read.option != nullptr && read.option->kind == OptionKind::Field) {
            const Span part = secretFieldPart(arguments.substr(read.start, read.end - read.start), read.start);
            if (part.second > part.first) spans.emplace_back(offset + part.first, offset + part.second);
        }
        maskNext = spelledAsSecretOption(entry, arguments.substr(read.start, read.end - read.start));
    }
}

// Every line of the text is read: the first as a command, the ones after a
// CR or LF as more arguments of the same command, so that a password never
// shows because a stray CR hid it from the loop.
void secretSpans(std::string_view line, std::vector<Span>& spans) {
    const std::string word = text::firstWord(line);
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr || !hasSecrets(*entry)) return;
    std::size_t pos = text::skipSpaces(line, 0) + word.size();
    for (;;) {
        std::size_t end = pos;
        while (end < line.size() && !lineEnd(line[end])) ++end;
        secretSpansOf(*entry, line.substr(pos, end - pos), pos, spans);
        if (end >= line.size()) return;
        pos = end + 1;
    }
}

// One pass: the line as the loop reads it, and once more with tabs read as
// spaces, so that a password parted by tabs shows in neither reading.
std::string maskOnce(const std::string& line) {
    std::vector<Span> spans;
    secretSpans(line, spans);
    std::string spaced = line;
    std::replace(spaced.begin(), spaced.end(), '\t', ' ');
    if (spaced != line) secretSpans(spaced, spans);
    if (spans.empty()) return line;

    std::sort(spans.begin(), spans.end());
    std::string masked;
    masked.reserve(line.size());
    std::size_t done = 0;
    for (std::size_t i = 0; i < spans.size();) {
        Span span = spans[i];
        for (++i; i < spans.size() && spans[i].first <= span.second; ++i) span.second = std::max(span.second, spans[i].second);
        masked.append(line, done, span.first - done);
        masked += kMask;
        // What the loop read on with at once (after a closing quote) stays a
        // word of its own.
        const char next = span.second < line.size() ? line[span.second] : ' ';
        if (next != ' ' && next != '\t' && !lineEnd(next)) masked += ' ';
        done = span.second;
    }
    masked.append(line, done, std::string::npos);
    return masked;
}

// Passes until one changes nothing: what a pass leaves is read again, so that
// masking the result once more changes nothing either. Each pass only shortens
// what is not yet masked; a few suffice.
constexpr int kMaxPasses = 16;

// A login line shows its command word and its user name, nothing else:
// however its password was mistyped ("-pSecret", "--p Secret", a vertical tab
// between words, a stray quote), it cannot reach the log.
constexpr std::string_view kLoginWord = "login";
constexpr const char* kUserOption = "-u";

// Spaces, tabs, line ends, other control bytes and DEL part words here.
bool partsWords(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
}

// The words of the text, parted as above.
std::vector<std::string_view> plainWords(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && partsWords(text[pos])) ++pos;
        std::size_t end = pos;
        while (end < text.size() && !partsWords(text[end])) ++end;
        if (end > pos) words.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return words;
}

// The user name the line gives, when it is shown: a plain word given once,
// not spelled like an option. Empty otherwise.
std::string shownUser(std::string_view arguments) {
    const CommandSpec* entry = findCommand(std::string(kLoginWord));
    if (entry == nullptr) return std::string();
    int userWords = 0;
    for (std::string_view word : plainWords(arguments)) userWords += text::equalsIgnoreCase(word, kUserOption);
    if (userWords != 1) return std::string();
    std::string user = readOptions(*entry, arguments).text(kUserOption);
    const bool plain = std::none_of(user.begin(), user.end(), [](char c) { return partsWords(c) || c == '"'; });
    if (user.empty() || user[0] == '-' || !plain || user == kMask) return std::string();
    return user;
}

// The line as it is logged when its first word is "login"; false for other lines.
bool maskLogin(const std::string& line, std::string* masked) {
    std::size_t start = 0;
    while (start < line.size() && partsWords(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !partsWords(line[end])) ++end;
    if (!text::equalsIgnoreCase(std::string_view(line).substr(start, end - start), kLoginWord)) return false;
    const std::string_view arguments = std::string_view(line).substr(end);
    const std::string user = shownUser(arguments);
    const std::vector<std::string_view> words = plainWords(arguments);
    *masked = line.substr(0, end);
    if (!user.empty()) *masked += std::string(" ") + kUserOption + " " + user;
    // Nothing but the user name given: nothing to hide.
    if (words.empty() || (!user.empty() && words.size() == 2)) return true;
    *masked += " ";
    *masked += kMask;
    return true;
}

}  // namespace

std::string maskSecrets(const std::string& line) {
    std::string login;
    if (maskLogin(line, &login)) return login;
    // Most lines hold nothing to hide: the passes below would hand them back as they are.
    if (nothingToMask(line, findCommand(text::firstWord(line)))) return line;
    std::string masked = maskOnce(line);
    for (int pass = 1; pass < kMaxPasses; ++pass) {
        std::string again = maskOnce(masked);
        if (again == masked) break;
        masked = std::move(again);
    }
    return masked;
}

bool nothingToMask(std::string_view line, const CommandSpec* entry) {
    // With no control byte the words are parted by spaces alone, as the
    // first word was found; a login line has secrets.
    const bool printable = std::none_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
    return printable && (entry == nullptr || !hasSecrets(*entry));
}

}  // namespace command
