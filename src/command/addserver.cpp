#include "command/addserver.h"

#include <cstdint>

#include "ami/registry.h"
#include "text/text.h"

namespace command {

namespace {

std::string addFrom(const OptionValues& values, bool configured) {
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
    return ami::addServer(values.text("-s"), port, login, configured);
}

const CommandSpec& addServerEntry() {
    static const CommandSpec* entry = findCommand("addserver");
    return *entry;
}

}  // namespace

std::string answerAddServer(const CommandSpec&, const OptionValues& values) { return addFrom(values, false); }

std::string handleAddServer(const std::string& arguments) {
    return runCommand(addServerEntry(), arguments);
}

std::string addConfiguredServer(const std::string& arguments) {
    return addFrom(readOptions(addServerEntry(), arguments, true), true);
}

}  // namespace command
