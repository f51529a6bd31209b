#include "command/addserver.h"

#include <cstdint>
#include <utility>

#include "ami/registry.h"
#include "command/context.h"
#include "log/log.h"
#include "platform/platform.h"
#include "text/text.h"

namespace command {

namespace {

// An on/off word: 1 on, 0 off, -1 neither; empty gives the default.
int onOff(const std::string& word, int initial) {
    if (word.empty()) return initial;
    for (const char* on : {"on", "yes", "true", "1"}) {
        if (text::equalsIgnoreCase(word, on)) return 1;
    }
    for (const char* off : {"off", "no", "false", "0"}) {
        if (text::equalsIgnoreCase(word, off)) return 0;
    }
    return -1;
}

// The TLS a server's options ask for: null for plain TCP, or its client side
// (the CA certificates of -tlsca, the system's when none; the check of the
// certificate unless -tlsverify is off). False, with the failure Reply in
// *failure, when it is asked for and cannot be had: the server is not added
// (never a plain link in its place).
bool serverTls(const OptionValues& values, platform::TlsConfigRef* tls, std::string* failure) {
    const int on = onOff(values.text("-tls"), 0);
    const int verify = onOff(values.text("-tlsverify"), 1);
    if (on < 0) {
        *failure = failureReply("tls is not on or off.");
        return false;
    }
    if (on == 0) return true;
    if (verify < 0) {
        *failure = failureReply("tlsverify is not on or off.");
        return false;
    }
    const std::string& name = values.text("-n").empty() ? values.text("-s") : values.text("-n");
    if (!platform::tlsAvailable()) {
        logging::logMessage("Server " + name + " asks for TLS, but this build has no TLS (Windows); the server is "
                            "not added",
                            logging::ERROR, 0);
        *failure = failureReply("TLS is not available in this build.");
        return false;
    }
    std::string why;
    *tls = platform::tlsClientConfig(values.text("-tlsca"), verify == 1, &why);
    if (!*tls) {
        logging::logMessage("Server " + name + ": TLS cannot be set up: " + why + "; the server is not added",
                            logging::ERROR, 0);
        *failure = failureReply("TLS cannot be set up.");
        return false;
    }
    return true;
}

void addFrom(Context& context, const OptionValues& values, bool configured, const ReplyDone& done) {
    ami::LinkLogin login;
    if (configured) {
        login.user = values.text("-u");
        login.secret = values.text("-secret");
        if (!login.user.empty()) login.eventMask = onOff(values.text("-events"), 0) == 1 ? "ON" : "OFF";
    }
    platform::TlsConfigRef tls;
    std::string failure;
    if (!serverTls(values, &tls, &failure)) {
        done(failure);
        return;
    }
    const auto port = static_cast<std::uint16_t>(values.number("-p"));
    ami::addServer(context.servers, values.text("-n"), values.text("-s"), port, login, configured, tls, done);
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
