/*
 * Runs a command word with its argument text for a caller that blocks until the Reply is there,
 * and frames a server command's action from option values given in code.
 */
#include "command/dispatcher.h"

#include <string_view>

#include "command/catalogue.h"
#include "command/stats.h"
#include "version/version.h"

namespace command {

void answerVersion(const CommandSpec&, const OptionValues&, const Caller&, const ReplyDone& done) { done(versionReply()); }

// Starts from the options' initial values, as no argument text is read, then overrides them. The
// required tests are not run here; an unknown or local word gives "".
std::string frameByWord(const char* word, const std::vector<std::pair<const char*, std::string>>& options,
                        const std::string& actionId) {
    const CommandSpec* entry = findCommand(word);
    if (entry == nullptr || !isServerCommand(*entry)) return std::string();
    OptionValues values = readOptions(*entry, std::string_view(), true);
    for (const auto& option : options) values.set(option.first, option.second);
    return frameAction(*entry, values, actionId);
}

std::string versionReply() { return std::string("Response:Success\r\nVersion:") + version::kVersion + "\r\n\r\n"; }

// Must not run on the loop thread, which would wait for itself.
std::string dispatchCommand(Context& context, const std::string& word, const std::string& arguments) {
    const CommandSpec* entry = findCommand(word);
    if (entry != nullptr) return runCommand(context, *entry, arguments);
    // Counted on the loop, like every other Reply.
    Context* home = &context;
    return waitForReply(context, [home](const ReplyDone& done) {
        const Reply unknown(failureReply("Unknown command"));
        // Counted before done, which lets the waiting caller go on; the null entry stands for no
        // command.
        countReply(*home, nullptr, unknown.text);
        done(unknown);
    });
}

}  // namespace command
