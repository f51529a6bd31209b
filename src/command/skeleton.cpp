// The one road every server command takes: options, required options, server
// choice, builder, Reply.
#include <cstddef>
#include <utility>

#include "ami/registry.h"
#include "command/catalogue.h"
#include "text/text.h"

namespace command {

namespace {

const std::string kEmpty;

std::ptrdiff_t slotOf(const std::vector<OptionSpec>& options, const char* word) {
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (std::string_view(options[i].word) == word) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

bool testFails(const RequiredTest& test, const std::vector<OptionSpec>& options,
               const std::vector<std::string>& slots) {
    auto empty = [&](const char* word) {
        std::ptrdiff_t slot = slotOf(options, word);
        return slot < 0 || slots[static_cast<std::size_t>(slot)].empty();
    };
    switch (test.kind) {
        case TestKind::AnyEmpty:
            for (const char* word : test.options) {
                if (empty(word)) return true;
            }
            return false;
        case TestKind::AllEmpty:
            for (const char* word : test.options) {
                if (!empty(word)) return false;
            }
            return true;
        case TestKind::GivenThenEmpty:
            return !empty(test.options.at(0)) && empty(test.options.at(1));
    }
    return false;
}

}  // namespace

const std::string& OptionValues::text(const char* word) const {
    std::ptrdiff_t slot = slotOf(options_, word);
    return slot < 0 ? kEmpty : slots_[static_cast<std::size_t>(slot)];
}

int OptionValues::number(const char* word) const { return text::readInt(text(word)); }

bool OptionValues::flag(const char* word) const { return number(word) != 0; }

std::string failureReply(const std::string& message) {
    return "Response:Failure\r\nMessage:" + message + "\r\n\r\n";
}

std::string runCommand(const CommandSpec& entry, std::string arguments) {
    std::vector<std::string> slots;
    slots.reserve(entry.options.size());
    for (const OptionSpec& option : entry.options) slots.emplace_back(option.initial);
    std::string serverName;

    while (!arguments.empty()) {
        std::string word = text::firstWord(arguments);
        arguments = text::restAfterPrefix(word, arguments);
        std::string* target = nullptr;
        if (text::equalsIgnoreCase(word, "-s")) {
            target = &serverName;
        } else {
            for (std::size_t i = 0; i < entry.options.size(); ++i) {
                if (!text::equalsIgnoreCase(word, entry.options[i].word)) continue;
                if (entry.options[i].kind == OptionKind::Flag) {
                    slots[i] = "1";
                } else {
                    target = &slots[i];
                }
                break;
            }
        }
        if (target != nullptr) {
            // A value is one word, or a quoted text that may hold spaces.
            std::string rest;
            *target = text::optionValue(arguments, &rest);
            arguments = std::move(rest);
        }
    }

    for (const RequiredTest& test : entry.required) {
        if (testFails(test, entry.options, slots)) return failureReply(test.message);
    }

    if (ami::registryEmpty()) return failureReply("server is not found.");
    ami::LinkRef link = serverName.empty() ? ami::firstServer() : ami::findServer(serverName);
    if (!link) return failureReply("server is not found.");

    ami::ActionResult result;
    entry.call(OptionValues(entry.options, slots), result, *link);
    // Every command gets exactly one Reply: an exchange that collected
    // nothing says so instead of answering with empty text.
    if (result.text.empty()) return failureReply("no response from server.");
    return result.text;
}

}  // namespace command
