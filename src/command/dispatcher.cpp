#include "command/dispatcher.h"

#include <string_view>

#include "command/catalogue.h"
#include "net/command_port.h"
#include "text/text.h"
#include "version/version.h"

namespace command {

namespace {

// The command word whose lines may also be denied by the action they send.
constexpr std::string_view kActionWord = "action";
constexpr std::string_view kActionPrefix = "action:";

}  // namespace

void answerVersion(const CommandSpec&, const OptionValues&, const Caller&, const ReplyDone& done) { done(versionReply()); }

std::string frameByWord(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                        const std::string& actionId) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr || !isServerCommand(*entry)) return std::string();
    OptionValues values = readOptions(*entry, std::string_view(), true);
    for (const auto& option : options) values.set(option.first, option.second);
    return frameAction(*entry, values, actionId);
}

std::string versionReply() { return std::string("Response:Success\r\nVersion:") + version::kVersion + "\r\n\r\n"; }

std::string dispatchCommand(Context& context, const std::string& word, const std::string& arguments) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) return failureReply("Unknown command");
    return runCommand(context, *entry, arguments);
}

bool commandLineDenied(const std::string& word, const std::string& arguments) {
    if (net::commandDenied(word)) return true;
    if (!text::equalsIgnoreCase(word, kActionWord)) return false;
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr) return false;
    const std::string name = actionName(*entry, readOptions(*entry, arguments));
    return !name.empty() && net::commandDenied(std::string(kActionPrefix) + name);
}

bool deniableWord(const std::string& word) {
    if (findCommand(word) != nullptr) return true;
    const std::string_view view(word);
    return view.size() > kActionPrefix.size() && text::equalsIgnoreCase(view.substr(0, kActionPrefix.size()), kActionPrefix) &&
           isName(view.substr(kActionPrefix.size()));
}

}  // namespace command
