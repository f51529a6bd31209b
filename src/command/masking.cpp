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

}  // namespace

std::string maskSecrets(const std::string& line) {
    std::string masked = maskOnce(line);
    for (int pass = 1; pass < kMaxPasses; ++pass) {
        std::string again = maskOnce(masked);
        if (again == masked) break;
        masked = std::move(again);
    }
    return masked;
}

}  // namespace command
