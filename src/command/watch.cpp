/*
 * Passes servers' events on to the connections that asked for them, and lists the servers.
 * answerWatch gives ami::watchEvents a sink that filters with eventPasses and delivers to the
 * client, and keeps the id it gets in context.watches under client and server name. That map is
 * the shared state: unwatching, a gone connection, lost rights and a failed delivery all end a
 * watch through forget, which takes it off the link and out of the map. The map holds at most one
 * watch per client and server, and no client without a watch. It is used without a lock, so these
 * functions must not run on two threads at once.
 */
#include "command/watch.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "ami/registry.h"
#include "command/context.h"
#include "command/dispatcher.h"
#include "command/reply_form.h"
#include "command/signin.h"
#include "log/log.h"
#include "net/loop.h"
#include "platform/platform.h"
#include "text/text.h"

namespace command {

namespace {

// The value of a header line of the block, any case; false when none.
bool headerValue(std::string_view block, std::string_view header, std::string_view* value) {
    // The first line with that header wins. *value is a view into the block, so it holds only as
    // long as the block does, and it is left alone when nothing is found.
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find("\r\n", start);
        // A last line without CR LF still counts; start then moves past the end and the loop
        // stops.
        if (end == std::string_view::npos) end = block.size();
        const std::string_view line = block.substr(start, end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos &&
            text::equalsIgnoreCase(text::trimBlanks(line.substr(0, colon)), header)) {
            *value = text::trimBlanks(line.substr(colon + 1));
            return true;
        }
        start = end + 2;
    }
    return false;
}

// Does nothing when there is no such watch, so it may be called twice. It erases from the map, and
// even the client's whole entry with the last watch: a caller that walks the client's watches must
// collect the names first.
void forget(Context& context, std::uint64_t client, const std::string& server) {
    auto mine = context.watches.find(client);
    if (mine == context.watches.end()) return;
    auto it = mine->second.find(server);
    if (it == mine->second.end()) return;
    // A server that is no longer in the registry has no link to tell; its entry still has to go.
    if (ami::LinkRef link = ami::findServer(context.servers, server)) ami::unwatchEvents(*link, it->second);
    mine->second.erase(it);
    if (mine->second.empty()) context.watches.erase(mine);
}

// The name of the server -s names (by its name or its only address); ""
// with the failure Reply in *failure when there is none.
std::string serverName(const Context& context, const OptionValues& values, ami::LinkRef* link,
                       std::string* failure) {
    *link = ami::chooseServer(context.servers, values.text("-s"), failure);
    // The link's own name, not the text of -s: a server chosen by its address gets the same key in
    // context.watches as one chosen by name.
    return *link ? ami::linkName(**link) : std::string();
}

}  // namespace

void endWatchesBeyondRights(Context& context, std::uint64_t client) {
    auto mine = context.watches.find(client);
    auto who = context.signedIn.find(client);
    // A client that is not signed in keeps its watches: there is no user whose rights could have
    // shrunk.
    if (mine == context.watches.end() || who == context.signedIn.end()) return;
    const SignedIn user = who->second;
    // Collected first, because forget erases from the map this loop walks.
    std::vector<std::string> beyond;
    for (const auto& watch : mine->second) {
        if (!clientMayReach(context, client, watch.first)) beyond.push_back(watch.first);
    }
    for (const std::string& server : beyond) {
        forget(context, client, server);
        logging::logMessage("Ended the watch of server " + server + " by " + platform::ipv4ToText(user.peer) +
                                " (user " + user.user + "): the server is no longer among the user's servers",
                            logging::INFO, 0);
    }
}

// The names are alternatives, the tests must hold together. A block without an Event header fails
// even when both are empty.
bool eventPasses(const std::string& block, const std::string& names, const std::vector<std::string>& tests) {
    std::string_view event;
    if (!headerValue(block, "Event", &event)) return false;
    if (!names.empty()) {
        bool named = false;
        std::size_t start = 0;
        // The bound includes names.size() so that an empty last item is looked at like the others;
        // start then becomes size + 1 and ends the loop. With "Hangup, Newchannel" and the event
        // "newchannel", the second piece matches once trimmed.
        while (start <= names.size() && !named) {
            std::size_t end = names.find(',', start);
            if (end == std::string::npos) end = names.size();
            named = text::equalsIgnoreCase(text::trimBlanks(std::string_view(names).substr(start, end - start)), event);
            start = end + 1;
        }
        if (!named) return false;
    }
    for (const std::string& test : tests) {
        // Only the first '=' divides: "AppData=a=b" asks for the value "a=b". Unlike the header,
        // the value wanted is not trimmed and its case counts.
        const std::size_t equals = test.find('=');
        if (equals == std::string::npos) return false;
        const std::string_view header = text::trimBlanks(std::string_view(test).substr(0, equals));
        std::string_view wanted = std::string_view(test).substr(equals + 1);
        std::string_view value;
        if (!headerValue(block, header, &value)) return false;
        // "Channel=SIP/10*" leaves "SIP/10" and so passes "SIP/100-1" but not "SIP/1". A lone "*"
        // leaves nothing to compare: the header need only be there, with whatever value.
        if (!wanted.empty() && wanted.back() == '*') {
            wanted.remove_suffix(1);
            if (value.substr(0, wanted.size()) != wanted) return false;
        } else if (value != wanted) {
            return false;
        }
    }
    return true;
}

// Checks the server and the filter before anything changes, so a refused command leaves an earlier
// watch of the same server as it was. The closures below stay with the link after this call
// returns; they hold copies of the names, tests and client number, and a bare pointer to the
// Context, which must outlive the watch.
void answerWatch(const CommandSpec&, const OptionValues& values, const Caller& caller, const ReplyDone& done) {
    Context& context = *caller.context;
    ami::LinkRef link;
    std::string failure;
    const std::string name = serverName(context, values, &link, &failure);
    if (!link) {
        done(failure);
        return;
    }
    const std::string& names = values.text("-e");
    std::vector<std::string> tests = values.all("-f");
    for (const std::string& test : tests) {
        // A '=' in first place would mean an empty header name.
        if (test.find('=') == std::string::npos || test.find('=') == 0) {
            done(failureReply("filter is not HEADER=VALUE."));
            return;
        }
    }
    const std::uint64_t client = caller.client;
    // The Reply goes first, once the server has its events on; what comes
    // before that waits behind it.
    struct Start {
        bool replied = false;
        std::vector<std::string> held;
    };
    // Shared by sink and ready, which are handed over as separate closures and must see the same
    // flag and the same held blocks.
    auto start = std::make_shared<Start>();
    Context* home = &context;
    auto deliver = [home, client, name](const std::string& block) {
        // Client 0 is the console. Its blocks are escaped, so that control characters in an event
        // don't reach the terminal; CR LF pairs stay.
        if (client == 0) {
            logging::writeConsole(logging::escapeText(block));
        } else if (!sendEventToClient(*home, client, name, block)) {
            // Not while the fan-out that called this runs: after the turn.
            net::atTurnEnd(home->loop, [home, client, name] { forget(*home, client, name); });
            return ami::Delivery::Dropped;
        }
        return ami::Delivery::Sent;
    };
    auto sink = [start, deliver, names, tests](const std::string& block) {
        // The filter comes before the hold, so held grows only by blocks the client asked for.
        if (!eventPasses(block, names, tests)) return ami::Delivery::Skipped;
        if (!start->replied) {
            start->held.push_back(block);
            // Counted as sent already, though it goes out only when ready runs.
            return ami::Delivery::Sent;
        }
        return deliver(block);
    };
    auto ready = [start, deliver, done, name] {
        start->replied = true;
        Reply reply("Response:Success\r\nMessage:Watching server " + name + "\r\n\r\n");
        reply.server = name;
        done(std::move(reply));
        // Held blocks follow the Reply in the order they came. The exchange empties the list in
        // the shared state, so the blocks are freed after this loop and not kept as long as the
        // watch.
        for (const std::string& block : std::exchange(start->held, {})) deliver(block);
    };
    const std::uint64_t id = ami::watchEvents(*link, sink, ready);
    // Watching again changes the filter. The new watch is entered before the
    // old one leaves, so the server's events are never switched off between.
    forget(context, client, name);
    // forget may have erased the client's whole entry when the old watch was its only one, so the
    // entry is looked up, or made, anew here.
    context.watches[client][name] = id;
}

// Without -s it ends all of the client's watches. A name found among them is used without asking
// the registry, so a watch can be ended even when its server is no longer there.
void answerUnwatch(const CommandSpec&, const OptionValues& values, const Caller& caller, const ReplyDone& done) {
    Context& context = *caller.context;
    auto it = context.watches.find(caller.client);
    // A watched name as given, else the name of the server it names.
    std::string name = values.text("-s");
    if (!name.empty() && (it == context.watches.end() || it->second.count(name) == 0)) {
        ami::LinkRef link;
        std::string failure;
        const std::string chosen = serverName(context, values, &link, &failure);
        // An unknown server is not answered here: the name stays as given, matches no watch and
        // ends in "server is not watched." below. Other failures go to the client as they are.
        if (!link && failure != ami::kServerNotFoundReply) {
            done(failure);
            return;
        }
        if (link) name = chosen;
    }
    std::size_t stopped = 0;
    if (it != context.watches.end()) {
        // Names are copied before the first forget, which erases the entries they come from and
        // may erase what `it` points to; `it` must not be used after that loop.
        std::vector<std::string> servers;
        for (const auto& entry : it->second) {
            if (name.empty() || entry.first == name) servers.push_back(entry.first);
        }
        for (const std::string& server : servers) forget(context, caller.client, server);
        stopped = servers.size();
    }
    // Only a named server can fail this way. Without a name, a client that watches nothing gets
    // Success with 0 servers.
    if (!name.empty() && stopped == 0) {
        done(failureReply("server is not watched."));
        return;
    }
    done("Response:Success\r\nMessage:Stopped watching " + text::toText(static_cast<long long>(stopped)) +
         " server(s)\r\n\r\n");
}

// Ends the client's watches on their links too, which would otherwise keep sinks for a connection
// that is gone. A client without watches, or a second call, changes nothing.
void clientGone(Context& context, std::uint64_t client) {
    auto it = context.watches.find(client);
    if (it == context.watches.end()) return;
    std::vector<std::string> servers;
    for (const auto& entry : it->second) servers.push_back(entry.first);
    for (const std::string& server : servers) forget(context, client, server);
}

// Answers with a leading block that gives the count, then one block per server, each closed by an
// empty line. The statuses are gathered first because the count goes out ahead of them and must
// cover only the servers this client may see.
void answerServers(const CommandSpec&, const OptionValues&, const Caller& caller, const ReplyDone& done) {
    // A signed-in user sees the servers it may reach.
    std::vector<ami::LinkStatus> shown;
    for (const ami::LinkRef& link : ami::allServers(caller.context->servers)) {
        ami::LinkStatus status = ami::linkStatus(*link);
        if (clientMayReach(*caller.context, caller.client, status.name)) shown.push_back(std::move(status));
    }
    std::string reply = "Response:Success\r\nServers: " + text::toText(static_cast<long long>(shown.size())) + "\r\n\r\n";
    for (const ami::LinkStatus& status : shown) {
        reply += "Server: " + status.name + "\r\n";
        reply += "Address: " + status.address + "\r\n";
        reply += "Port: " + text::toText(static_cast<int>(status.port)) + "\r\n";
        reply += "State: " + status.state + "\r\n";
        // How long the state has lasted, not when it began: with sinceSeconds 940 and a clock at
        // 1000 it shows 60.
        reply += "StateSeconds: " + text::toText(static_cast<long long>(platform::secondsNow() - status.sinceSeconds)) +
                 "\r\n";
        // The User line is left out when empty, so a reader must go by header names and not by
        // line positions.
        if (!status.user.empty()) reply += "User: " + status.user + "\r\n";
        reply += "Events: " + (status.events.empty() ? std::string("default") : status.events) + "\r\n";
        reply += "InFlight: " + text::toText(static_cast<long long>(status.inFlight)) + "\r\n";
        reply += "Sessions: " + text::toText(static_cast<long long>(status.sessions)) + "\r\n";
        reply += "Watchers: " + text::toText(static_cast<long long>(status.watchers)) + "\r\n";
        reply += "\r\n";
    }
    done(reply);
}

}  // namespace command
