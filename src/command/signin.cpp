#include "command/signin.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "ami/link.h"
#include "ami/registry.h"
#include "command/dispatcher.h"
#include "command/users.h"
#include "command/watch.h"
#include "log/log.h"
#include "net/loop.h"
#include "platform/platform.h"
#include "text/text.h"

namespace command {

namespace {

constexpr const char* kSignInFailedReply = "Response:Failure\r\nMessage:sign-in failed.\r\n\r\n";
constexpr const char* kSignInRefusedReply =
    "Response:Failure\r\nMessage:too many failed sign-ins from this address; try again later.\r\n\r\n";
constexpr const char* kCommandNotAllowedReply =
    "Response:Failure\r\nMessage:command is not allowed for this user.\r\n\r\n";
constexpr const char* kServerNotAllowedReply =
    "Response:Failure\r\nMessage:server is not allowed for this user.\r\n\r\n";

// What a sign-in checks away from the loop, and where its answer goes.
struct Check {
    std::string secret;
    std::string hash;  // the user's, or a stand-in for a name no user has
    bool known = false;
    std::shared_ptr<net::LoopMailbox> mailbox;
    std::function<void(bool matched)> finished;  // runs on the loop thread
};

// A hash that no secret gives in practice, of the same cost as a real one:
// a name no user has takes as long to refuse as a wrong secret.
const std::string& standInHash() {
    static const std::string hash = makeSecretHash("stand-in: no user has this name");
    return hash;
}

unsigned checkOnThread(void* parameter) {
    std::shared_ptr<Check> check(static_cast<Check*>(parameter));
    const bool matched = secretMatches(check->secret, check->known ? check->hash : standInHash()) && check->known;
    const std::shared_ptr<net::LoopMailbox> mailbox = check->mailbox;
    net::postTo(mailbox, [check = std::move(check), matched] { check->finished(matched); });
    return 0;
}

// Counts a failed sign-in of the address; refuses the address for the
// lockout once too many came within the window. True when it is refused now.
bool countFailure(Context& context, std::uint32_t peer) {
    const std::int64_t now = net::loopNowMs();
    SignInFailures& failures = context.signInFailures[peer];
    auto& times = failures.times;
    times.erase(std::remove_if(times.begin(), times.end(), [now](std::int64_t t) { return now - t >= kSignInWindowMs; }),
                times.end());
    times.push_back(now);
    if (static_cast<int>(times.size()) < kSignInFailuresAllowed) return false;
    failures.refusedUntilMs = now + static_cast<std::int64_t>(context.access.lockoutSeconds) * 1000;
    logging::logMessage("Refused sign-ins from " + platform::ipv4ToText(peer) + " for " +
                            text::toText(context.access.lockoutSeconds) + " s: " +
                            text::toText(static_cast<long long>(times.size())) + " failed sign-ins within a minute",
                        logging::WARNING, 0);
    times.clear();
    return true;
}

// The failure Reply, after the delay failed sign-ins wait.
void answerLater(Context& context, const std::string& reply, const ReplyDone& done) {
    if (context.access.failureDelayMs <= 0) {
        done(reply);
        return;
    }
    net::addTimer(context.loop, context.access.failureDelayMs, [done, reply] { done(reply); });
}

bool isSignInWord(std::string_view word) { return text::equalsIgnoreCase(word, "signin"); }

// Words every connection may run: signing in, and the service's version.
bool runsBeforeSignIn(std::string_view word) { return isSignInWord(word) || text::equalsIgnoreCase(word, "version"); }

// Words of the connection itself, which every user may run.
bool connectionWord(std::string_view word) {
    return runsBeforeSignIn(word) || text::equalsIgnoreCase(word, "format");
}

const User* userOf(const Context& context, std::uint64_t client) {
    auto it = context.signedIn.find(client);
    if (it == context.signedIn.end() || !context.access.users) return nullptr;
    return findUser(*context.access.users, it->second.user);
}

// The name of the server a line reaches, or "" when it names none that
// exists (the command then fails on its own).
std::string serverOfLine(const Context& context, const CommandSpec& entry, const OptionValues& values) {
    if (text::equalsIgnoreCase(entry.word, "addserver")) {
        return values.text("-n").empty() ? values.text("-s") : values.text("-n");
    }
    std::string failure;
    const ami::LinkRef link = ami::chooseServer(context.servers, values.text("-s"), &failure);
    return link ? ami::linkName(*link) : std::string();
}

bool reachesAServer(const CommandSpec& entry) {
    return isServerCommand(entry) || text::equalsIgnoreCase(entry.word, "watch") ||
           text::equalsIgnoreCase(entry.word, "addserver");
}

}  // namespace

void answerSignIn(const CommandSpec&, const OptionValues& values, const Caller& caller, const ReplyDone& done) {
    Context& context = *caller.context;
    if (caller.client == 0) {
        done(failureReply("signin applies to command port connections only."));
        return;
    }
    if (!context.access.required) {
        done(failureReply("signing in is off on this port."));
        return;
    }
    const std::uint32_t peer = caller.peer;
    auto refused = context.signInFailures.find(peer);
    if (refused != context.signInFailures.end() && refused->second.refusedUntilMs > net::loopNowMs()) {
        answerLater(context, kSignInRefusedReply, done);
        return;
    }
    const std::string& name = values.text("-u");
    const User* user = context.access.users ? findUser(*context.access.users, name) : nullptr;
    Context* home = &context;
    const std::uint64_t client = caller.client;
    auto* check = new Check;
    check->secret = values.text("-p");
    check->known = user != nullptr;
    if (user != nullptr) check->hash = user->hash;
    check->mailbox = net::loopMailbox(context.loop);
    const std::string checked = user != nullptr ? user->hash : std::string();
    check->finished = [home, client, peer, name, checked, done](bool matched) {
        // The user may have gone meanwhile (a reload), or changed its secret;
        // the connection too may have gone.
        const User* now = home->access.users ? findUser(*home->access.users, name) : nullptr;
        const bool known = now != nullptr && now->hash == checked;
        if (matched && known) {
            if (home->forms.count(client) != 0) home->signedIn[client] = SignedIn{name, peer};
            home->signInFailures.erase(peer);
            if (logging::logged(3)) {
                logging::logMessage("Signed in: user " + name + " from " + platform::ipv4ToText(peer), logging::INFO,
                                    3);
            }
            done("Response:Success\r\nMessage:Signed in as " + name + "\r\n\r\n");
            return;
        }
        const bool nowRefused = countFailure(*home, peer);
        answerLater(*home, nowRefused ? kSignInRefusedReply : kSignInFailedReply, done);
    };
    if (!platform::startDetachedThread(checkOnThread, check)) {
        std::unique_ptr<Check> owned(check);
        owned->finished(secretMatches(owned->secret, owned->hash) && owned->known);
    }
}

std::string accessRefusal(Context& context, std::uint64_t client, std::uint32_t peer, const CommandSpec* entry,
                          const std::string& word, const std::string& arguments) {
    if (!context.access.required || client == 0) return std::string();
    const User* user = userOf(context, client);
    if (user == nullptr) {
        if (entry != nullptr && runsBeforeSignIn(entry->word)) return std::string();
        if (logging::logged(3)) {
            logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(peer) +
                                    ": not signed in",
                                logging::INFO, 3);
        }
        return kSignInFirstReply;
    }
    if (entry == nullptr || connectionWord(entry->word)) return std::string();
    const OptionValues values = readOptions(*entry, arguments);
    const bool action = text::equalsIgnoreCase(entry->word, "action");
    if (!userMayRun(*user, entry->word, action ? values.text("-a") : std::string())) {
        logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(peer) + " (user " +
                                user->name + "): not among the user's commands",
                            logging::WARNING, 0);
        return kCommandNotAllowedReply;
    }
    if (reachesAServer(*entry)) {
        const std::string server = serverOfLine(context, *entry, values);
        if (!server.empty() && !userMayReach(*user, server)) {
            logging::logMessage("Refused command \"" + word + "\" from " + platform::ipv4ToText(peer) + " (user " +
                                    user->name + "): server " + server + " is not among the user's servers",
                                logging::WARNING, 0);
            return kServerNotAllowedReply;
        }
    }
    return std::string();
}

bool clientMayReach(const Context& context, std::uint64_t client, const std::string& server) {
    if (!context.access.required || client == 0) return true;
    const User* user = userOf(context, client);
    return user != nullptr && userMayReach(*user, server);
}

void forgetSignIn(Context& context, std::uint64_t client) { context.signedIn.erase(client); }

std::size_t replaceAccess(Context& context, Access next) {
    if (!next.users) next.users = std::make_shared<const std::vector<User>>();
    context.access = std::move(next);
    if (!context.access.required) {
        // No sign-in is asked any more: the connections go on as they are,
        // and would sign in afresh should it be asked again.
        context.signedIn.clear();
        return 0;
    }
    // Ending a client may run its gone hook, which changes the table: walk
    // the numbers taken now.
    std::vector<std::pair<std::uint64_t, SignedIn>> gone;
    for (const auto& entry : context.signedIn) {
        if (findUser(*context.access.users, entry.second.user) == nullptr) gone.emplace_back(entry);
    }
    std::sort(gone.begin(), gone.end(),
              [](const std::pair<std::uint64_t, SignedIn>& a, const std::pair<std::uint64_t, SignedIn>& b) {
                  return a.first < b.first;
              });
    for (const auto& [client, who] : gone) {
        context.signedIn.erase(client);
        logging::logMessage("Ended the connection of " + platform::ipv4ToText(who.peer) + ": user " + who.user +
                                " was removed",
                            logging::WARNING, 0);
        if (context.endClient) context.endClient(client);
    }
    // The users that remain: their watches of servers they may no longer reach end.
    std::vector<std::uint64_t> watching;
    for (const auto& entry : context.watches) {
        if (context.signedIn.count(entry.first) != 0) watching.push_back(entry.first);
    }
    for (std::uint64_t client : watching) endWatchesBeyondRights(context, client);
    return gone.size();
}

}  // namespace command
