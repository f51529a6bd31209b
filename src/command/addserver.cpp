#include "command/addserver.h"

#include <cstdint>
#include <utility>

#include "ami/registry.h"
#include "text/text.h"

namespace command {

namespace {

void addFrom(const OptionValues& values, bool configured, const ReplyDone& done) {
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
    ami::addServer(values.text("-s"), port, login, configured, done);
}

const CommandSpec& addServerEntry() {
    static const CommandSpec* entry = findCommand("addserver");
    return *entry;
}

}  // namespace

void answerAddServer(const CommandSpec&, const OptionValues& values, const Caller&, const ReplyDone& done) {
    addFrom(values, false, done);
}

void addConfiguredServer(const std::string& arguments) {
    addFrom(readOptions(addServerEntry(), arguments, true), true, [](const std::string&) {});
}

}  // namespace command
