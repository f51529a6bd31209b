#include "command/addserver.h"

#include <cstdint>
#include <utility>

#include "ami/registry.h"
#include "command/context.h"
#include "text/text.h"

namespace command {

namespace {

void addFrom(Context& context, const OptionValues& values, bool configured, const ReplyDone& done) {
    ami::LinkLogin login;
    if (configured) {
        login.user = values.text("-u");
        login.secret = values.text("-secret");
        if (!login.user.empty()) {
            const std::string& events = values.text("-events");
            const bool on = text::equalsIgnoreCase(events, "on") || text::equalsIgnoreCase(events, "yes") ||
                            text::equalsIgnoreCase(events, "true") || text::equalsIgnoreCase(events, "1");
            login.eventMask = on ? "ON" : "OFF";
        }
    }
    const auto port = static_cast<std::uint16_t>(values.number("-p"));
    ami::addServer(context.servers, values.text("-n"), values.text("-s"), port, login, configured, done);
}

const CommandSpec& addServerEntry() {
    static const CommandSpec* entry = findCommand("addserver");
    return *entry;
}

}  // namespace

void answerAddServer(const CommandSpec&, const OptionValues& values, const Caller& caller, const ReplyDone& done) {
    addFrom(*caller.context, values, false, done);
}

void addConfiguredServer(Context& context, const std::string& arguments) {
    addFrom(context, readOptions(addServerEntry(), arguments, true), true, [](const Reply&) {});
}

}  // namespace command
