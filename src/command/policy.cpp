/*
 * Carries one line of a client from the port to its Reply. runClientLine numbers the line, finds
 * its catalogue entry, logs it with secrets masked and passes it through three gates in turn: the
 * user's rights, the denied words, and changes to the shared manager session. The first gate that
 * objects answers and ends the run; a line that passes goes to startClientCommand, which takes
 * over the callback. The smaller functions parse and match the denied words and phrase the
 * shared-session refusal.
 */
#include "command/policy.h"

#include "command/masking.h"
#include "command/signin.h"
#include "command/reply_form.h"
#include "command/stats.h"
#include "log/log.h"
#include "net/line_framer.h"
#include "platform/platform.h"
#include "text/text.h"

namespace command {

namespace {

// The command word whose lines may also be denied by the action they send.
constexpr std::string_view kActionWord = "action";
// deniableWord checks with this prefix and commandLineDenied builds its lookup with it, so a word
// accepted by the one can match in the other.
constexpr std::string_view kActionPrefix = "action:";

}  // namespace

std::vector<std::string> readCommandWords(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == ',') {
            if (!word.empty()) words.push_back(std::move(word));
            // A moved-from string has no promised value, so it is emptied before the next word. In
            // "watch, format" the space after the comma finds an empty word and adds nothing.
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool deniableWord(const std::string& word) {
    if (findCommand(word) != nullptr) return true;
    const std::string_view view(word);
    // Strictly longer, so a bare "action:" with no name is turned down.
    return view.size() > kActionPrefix.size() &&
           text::equalsIgnoreCase(view.substr(0, kActionPrefix.size()), kActionPrefix) &&
           isName(view.substr(kActionPrefix.size()));
}

bool wordDenied(const PortPolicy& policy, std::string_view word) {
    for (const std::string& denied : policy.denied) {
        if (text::equalsIgnoreCase(denied, word)) return true;
    }
    return false;
}

bool commandLineDenied(const PortPolicy& policy, const std::string& word, const std::string& arguments) {
    if (policy.denied.empty()) return false;
    if (wordDenied(policy, word)) return true;
    if (!text::equalsIgnoreCase(word, kActionWord)) return false;
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) return false;
    // A line with "-a Ping" is looked up as "action:Ping"; one that yields no name passes this
    // gate.
    const std::string name = actionName(*entry, readOptions(*entry, arguments));
    return !name.empty() && wordDenied(policy, std::string(kActionPrefix) + name);
}

std::string sharedSessionLineChange(const std::string& word, const std::string& arguments) {
    const CommandSpec* entry = findCommand(word);
    return entry == nullptr ? std::string() : sharedSessionChange(*entry, arguments);
}

std::string sharedSessionReply(const std::string& change) {
    return failureReply(change + " changes what every client of this server receives; use watch.");
}

void runClientLine(Context& context, const PortPolicy& policy, const net::ClientLine& line, net::ReplyDone sent) {
    // Counted before anything can answer: this call makes the connection's form on its first line,
    // and renderForClient reads that form even for a line too long to run.
    const std::uint64_t seq = countClientLine(context, line.client, policy.json);
    const std::string word = line.tooLong ? std::string() : text::firstWord(line.text);
    const CommandSpec* entry = findCommand(word);
    Context* home = &context;
    const std::uint64_t client = line.client;
    // The port's own Replies; a line for a server goes its own way below.
    const auto done = [home, client, seq, entry, &word, &sent](const Reply& reply) {
        // The lambda holds sent and word by reference, so it may be called only within
        // runClientLine and before sent is moved away at the end.
        countReply(*home, entry, reply.text);
        sent(renderForClient(*home, client, seq, entry != nullptr ? std::string_view(entry->word) : word, reply));
    };
    if (line.tooLong) {
        logging::logMessage("Cmd: (a line of more than " + text::toText(static_cast<long long>(net::kMaxLineBytes)) +
                                " bytes, not run)",
                            logging::INFO, 3);
        done(kLineTooLongReply);
        return;
    }
    const std::string arguments = text::restAfterPrefix(word, line.text);
    // Masking reads the options, so it is skipped when the level would drop the record. Logging
    // comes before the gates, so refused lines are recorded too.
    if (logging::logged(3)) {
        if (nothingToMask(line.text, entry)) {
            logging::logMessage("Cmd: ", line.text, logging::INFO, 3);
        } else {
            logging::logMessage("Cmd: ", maskSecrets(line.text), logging::INFO, 3);
        }
    }
    // accessRefusal logs its own refusals, so nothing is logged here, unlike at the two gates
    // below.
    const std::string refusal = accessRefusal(context, client, line.peer, entry, word, arguments);
    if (!refusal.empty()) {
        done(refusal);
        return;
    }
    if (commandLineDenied(policy, word, arguments)) {
        logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(line.peer) +
                                ": in cmd_deny",
                            logging::WARNING, 0);
        done(kCommandDeniedReply);
        return;
    }
    // The manager session's events are every client's: a client watches instead.
    const std::string change = entry == nullptr ? std::string() : sharedSessionChange(*entry, arguments);
    if (!change.empty()) {
        logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(line.peer) + ": " +
                                change + " changes what every client receives",
                            logging::WARNING, 0);
        done(sharedSessionReply(change));
        return;
    }
    startClientCommand(context, client, line.peer, seq, entry, word, arguments, std::move(sent));
}

}  // namespace command
