/*
 * Keeps a form for each connection in context.forms and shapes what is sent by it. countClientLine
 * makes the entry on the first line, renderForClient and sendEventToClient look it up at each
 * send, answerFormat edits it in place and forgetClientForm drops it. A client without an entry is
 * served as text.
 */
#include "command/reply_form.h"

#include "command/json_reply.h"
#include "text/text.h"

namespace command {

namespace {

const ClientForm* formOf(const Context& context, std::uint64_t client) {
    auto it = context.forms.find(client);
    return it == context.forms.end() ? nullptr : &it->second;
}

std::string formReply(const ClientForm& form) {
    return std::string("Response:Success\r\nFormat: ") + (form.json ? "json" : "text") +
           "\r\nEndMark: " + (form.endMark ? "1" : "0") + "\r\n\r\n";
}

}  // namespace

int readReplyForm(std::string_view word) {
    if (text::equalsIgnoreCase(word, "json")) return 1;
    return text::equalsIgnoreCase(word, "text") ? 0 : -1;
}

std::uint64_t countClientLine(Context& context, std::uint64_t client, bool jsonByDefault) {
    auto it = context.forms.find(client);
    if (it == context.forms.end()) {
        ClientForm made;
        // The port's default counts only here; later lines leave alone what answerFormat has set.
        made.json = jsonByDefault;
        it = context.forms.emplace(client, made).first;
    }
    return ++it->second.lines;
}

std::string renderForClient(const Context& context, std::uint64_t client, std::uint64_t seq,
                            std::string_view command, const Reply& reply) {
    const ClientForm* form = formOf(context, client);
    if (form != nullptr && form->json) return renderJsonReply(reply, seq, command);
    std::string text = replyText(reply);
    if (form != nullptr && form->endMark) text += kEndMarkLine;
    return text;
}

bool sendEventToClient(Context& context, std::uint64_t client, const std::string& server, const std::string& block) {
    if (!context.sendToClient) return false;
    const ClientForm* form = formOf(context, client);
    if (form != nullptr && form->json) return context.sendToClient(client, jsonEventLine(server, block));
    return context.sendToClient(client, block);
}

// answerSignIn takes a present entry as the sign that the connection still stands, so an entry
// left behind would let a late sign-in be recorded for a connection that has gone.
void forgetClientForm(Context& context, std::uint64_t client) { context.forms.erase(client); }

void answerFormat(const CommandSpec&, const OptionValues& values, const Caller& caller, const ReplyDone& done) {
    const std::string& mode = values.text("-m");
    const std::string& mark = values.text("-e");
    auto it = caller.context->forms.find(caller.client);
    if (caller.client == 0 || it == caller.context->forms.end()) {
        // The console and the start-up lines take text: shown, never changed.
        done(mode.empty() && mark.empty() ? formReply(ClientForm())
                                          : failureReply("format applies to command port connections only."));
        return;
    }
    // An empty mode gives -1 as well, so emptiness is tested first to tell an option not given
    // from a bad one.
    const int named = readReplyForm(mode);
    if (!mode.empty() && named < 0) {
        done(failureReply("format is not text or json."));
        return;
    }
    if (!mark.empty() && mark != "1" && mark != "0") {
        done(failureReply("end mark is not 1 or 0."));
        return;
    }
    // Both options have been checked by now, so a bad one changes nothing: "-m json -e 2" fails
    // and the form stays as it was.
    ClientForm& form = it->second;
    if (!mode.empty()) form.json = named == 1;
    // Kept in json too, where renderForClient ignores it; it takes effect once the connection goes
    // back to text.
    if (!mark.empty()) form.endMark = mark == "1";
    done(formReply(form));
}

}  // namespace command
