/*
 * Counts answered command lines and renders the service's figures in two forms, a Reply in blocks
 * and a metrics text. countReply adds each answer to the counts kept in the Context;
 * collectFigures joins those counts with the figures of the port and the server links into one
 * flat list. statsReply and metricsText both work from that list, each leaving out figures without
 * the name it needs, so a figure added while collecting can show up in both. No lock is taken
 * here, so counting and collecting have to run on the same thread.
 */
#include "command/stats.h"

#include <map>

#include "ami/registry.h"
#include "command/signin.h"
#include "platform/platform.h"
#include "text/text.h"

namespace command {

namespace {

long long asCount(std::uint64_t value) { return static_cast<long long>(value); }

// The value as the metric has it: whole, or microseconds as seconds.
std::string metricValue(const Figure& figure) {
    // A figure without a measurement still gets its sample line, with NaN as the value.
    if (figure.none) return "NaN";
    if (!figure.micros) return text::toText(figure.value);
    // The fraction is padded to six digits, or its place value would be lost: 1500 microseconds
    // give whole 0 and fraction 1500, written 0.001500. The value must not be negative here; a
    // quantile below 0 is marked none and has left above.
    const std::string fraction = text::toText(figure.value % 1000000);
    return text::toText(figure.value / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

// The value ends up between double quotes on one line, so backslash, quote and line feed have to
// be escaped: a"b becomes a\"b.
std::string labelValue(const std::string& value) {
    std::string escaped;
    for (char c : value) {
        if (c == '\\' || c == '"') {
            escaped += '\\';
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

// Adds one figure of a group.
struct Adder {
    // The caller's list, which several adders fill in turn.
    std::vector<Figure>& figures;
    std::string group;
    std::vector<std::pair<const char*, std::string>> labels;

    // The returned reference lets the caller set the less common members, such as text, suffix or
    // micros. Use it before the next add: growing the list may move the figures. A null field
    // keeps the figure out of the stats Reply.
    Figure& add(const char* field, const char* metric, const char* type, const char* help, long long value) {
        Figure figure;
        figure.group = group;
        figure.field = field;
        figure.metric = metric;
        figure.type = type;
        figure.help = help;
        figure.labels = labels;
        figure.value = value;
        figures.push_back(std::move(figure));
        return figures.back();
    }
};

void addServerFigures(std::vector<Figure>& figures, const ami::LinkStatus& status,
                      const ami::RoundTripFigures& trips) {
    // The group is both the key that gathers the server's figures and the heading of its block.
    Adder server{figures, "Server: " + status.name, {{"server", status.name}}};
    Figure& state = server.add("State", "tolvane_server_up", "gauge",
                               "Whether the server's link is up (1) or not (0).", status.state == "up" ? 1 : 0);
    // The stats Reply shows this word, while the metric keeps the 1 or 0.
    state.text = status.state;
    server.add("StateSeconds", "tolvane_server_state_seconds", "gauge",
               "Seconds the server's link has been in its present state.",
               platform::secondsNow() - status.sinceSeconds);
    server.add("Sessions", "tolvane_server_sessions", "gauge", "Manager sessions up to the server.",
               static_cast<long long>(status.sessions));
    server.add("InFlight", "tolvane_server_requests_in_flight", "gauge",
               "Requests sent to the server and not answered.", static_cast<long long>(status.inFlight));
    server.add("ActionsSent", "tolvane_server_actions_sent_total", "counter", "Manager actions sent to the server.",
               asCount(status.actionsSent));
    server.add("Answers", "tolvane_server_answers_total", "counter", "Requests the server answered.",
               asCount(status.answers));
    server.add("Timeouts", "tolvane_server_timeouts_total", "counter",
               "Requests the server did not answer within their wait.", asCount(status.timeouts));
    server.add("Reconnects", "tolvane_server_reconnects_total", "counter",
               "Connects of the link's first session after it was lost.", asCount(status.reconnects));
    // The quantiles, the sum and the count share this one metric name, so metricsText puts them
    // under a single heading.
    const char* const roundTrip = "tolvane_server_round_trip_seconds";
    const char* const roundTripHelp = "Time from sending a request to its answer (quantiles over the last minute).";
    struct Quantile {
        const char* field;
        const char* label;
        std::int64_t micros;
    };
    const Quantile quantiles[] = {{"RoundTripP50Us", "0.5", trips.p50Us}, {"RoundTripP99Us", "0.99", trips.p99Us}};
    for (const Quantile& quantile : quantiles) {
        // Has the same group but one more label: the figure joins the server's block in the stats
        // Reply, while its sample is told apart by the quantile.
        Adder at{figures, server.group, {{"server", status.name}, {"quantile", quantile.label}}};
        Figure& figure = at.add(quantile.field, roundTrip, "summary", roundTripHelp, quantile.micros);
        // A negative quantile means that there is none to show; it comes out as "none" in the
        // stats Reply and as NaN in the metrics.
        figure.none = quantile.micros < 0;
        // Affects the metrics only. A median of 1500 reads RoundTripP50Us: 1500 in the stats Reply
        // and 0.001500 in the metrics.
        figure.micros = true;
    }
    // Without a field name, the sum and the count appear in the metrics alone.
    Figure& sum = server.add(nullptr, roundTrip, "summary", roundTripHelp, asCount(trips.sumUs));
    sum.suffix = "_sum";
    sum.micros = true;
    server.add(nullptr, roundTrip, "summary", roundTripHelp, asCount(trips.count)).suffix = "_count";
    server.add("EventsReceived", "tolvane_server_events_received_total", "counter",
               "Event blocks the server pushed.", asCount(status.eventCounts.received));
    server.add("EventsRelayed", "tolvane_server_events_relayed_total", "counter",
               "Event blocks sent on to watchers (one per watcher).", asCount(status.eventCounts.relayed));
    server.add("EventsDropped", "tolvane_server_events_dropped_total", "counter",
               "Event blocks lost for watchers that were gone or did not take their output.",
               asCount(status.eventCounts.dropped));
    server.add("Watchers", "tolvane_server_watchers", "gauge", "Connections watching the server's events.",
               static_cast<long long>(status.watchers));
}

}  // namespace

// Call it once for each Reply, with a null entry for an unknown command word.
void countReply(Context& context, const CommandSpec* entry, std::string_view answer) {
    CommandCounts& counts = context.counts;
    // The lists are sized at the first Reply: one slot for each catalogue entry and a last one for
    // unknown words.
    if (counts.lines.empty()) {
        const std::size_t slots = catalogue().size() + 1;
        counts.lines.assign(slots, 0);
        counts.failures.assign(slots, 0);
        counts.outcomes.assign(kOutcomes, 0);
    }
    // The slot is the entry's position in the catalogue, found by pointer difference. The entry
    // must therefore be an element of the catalogue itself; a copy would give a meaningless index.
    // With 40 entries the slots 0 to 39 are commands and 40 is unknown words.
    const std::size_t slot =
        entry == nullptr ? counts.lines.size() - 1 : static_cast<std::size_t>(entry - catalogue().data());
    const Outcome outcome = outcomeOf(answer);
    ++counts.lines[slot];
    // Failures are a part of the lines counted above, not a separate sum.
    if (outcome == Outcome::Error || outcome == Outcome::Failure) ++counts.failures[slot];
    ++counts.outcomes[static_cast<std::size_t>(outcome)];
}

// The client decides which servers are included; the service, command and outcome figures are the
// same for everyone.
std::vector<Figure> collectFigures(const Context& context, std::uint64_t client) {
    std::vector<Figure> figures;
    // Added first and with an empty group, which is what makes statsReply open with the success
    // line.
    Adder service{figures, "", {}};
    service.add("UptimeSeconds", "tolvane_uptime_seconds", "gauge", "Seconds since the service started.",
                (platform::monotonicMs() - context.startedMs) / 1000);
    // The port's figures come through a function that may not be set; default ones then take their
    // place.
    const net::PortFigures port = context.portFigures ? context.portFigures() : net::PortFigures();
    service.add("ClientsNow", "tolvane_clients", "gauge", "Command port connections open now.",
                static_cast<long long>(port.clients));
    service.add("ClientsMost", "tolvane_clients_max", "gauge", "The most command port connections open at once.",
                static_cast<long long>(port.clientsMost));
    service.add("ClientsAccepted", "tolvane_clients_accepted_total", "counter", "Command port connections taken.",
                asCount(port.accepted));
    service.add("ClientsRefused", "tolvane_clients_refused_total", "counter",
                "Command port connections refused (cmd_allow, cmd_max_clients).", asCount(port.refused));
    service.add("BytesIn", "tolvane_received_bytes_total", "counter", "Bytes read from command port clients.",
                asCount(port.bytesIn));
    service.add("BytesOut", "tolvane_sent_bytes_total", "counter", "Bytes sent to command port clients.",
                asCount(port.bytesOut));
    service.add("SlowClientsEnded", "tolvane_slow_clients_ended_total", "counter",
                "Clients ended for not taking their output (cmd_send_wait, the output cap).",
                asCount(port.slowClients));
    service.add("EventsLost", "tolvane_events_lost_total", "counter",
                "Event blocks queued to those clients and never sent.", asCount(port.eventsLost));

    const CommandCounts& counts = context.counts;
    // Before the first Reply is counted the lists are empty, and neither this loop nor the next
    // adds anything.
    for (std::size_t slot = 0; slot < counts.lines.size(); ++slot) {
        // Commands that were not used are left out, so the list doesn't grow with the catalogue.
        if (counts.lines[slot] == 0) continue;
        // The slot past the last entry is the one countReply uses for unknown words.
        const std::string word = slot < catalogue().size() ? catalogue()[slot].word : "unknown";
        Adder command{figures, "Command: " + word, {{"command", word}}};
        command.add("Count", "tolvane_commands_total", "counter", "Command lines answered, by command word.",
                    asCount(counts.lines[slot]));
        command.add("Failures", "tolvane_command_failures_total", "counter",
                    "Command lines whose Reply was a failure, by command word.", asCount(counts.failures[slot]));
    }
    for (std::size_t i = 0; i < counts.outcomes.size(); ++i) {
        if (counts.outcomes[i] == 0) continue;
        const std::string name = outcomeName(static_cast<Outcome>(i));
        Adder outcome{figures, "Outcome: " + name, {{"outcome", name}}};
        outcome.add("Count", "tolvane_replies_total", "counter", "Replies by their Response line.",
                    asCount(counts.outcomes[i]));
    }
    for (const ami::LinkRef& link : ami::allServers(context.servers)) {
        const ami::LinkStatus status = ami::linkStatus(*link);
        // A server that the client may not reach is left out entirely, its name included.
        if (clientMayReach(context, client, status.name)) addServerFigures(figures, status, ami::linkRoundTrips(*link));
    }
    return figures;
}

std::string statsReply(const std::vector<Figure>& figures) {
    // Blocks in the order their groups first come; the service's first.
    std::vector<std::string> groups;
    // The map finds a block by its group but sorts by name, so the list above is needed to keep
    // the order.
    std::map<std::string, std::string> blocks;
    for (const Figure& figure : figures) {
        if (figure.field == nullptr) continue;
        auto it = blocks.find(figure.group);
        if (it == blocks.end()) {
            groups.push_back(figure.group);
            // The first figure of a group opens its block, with the success line for the service's
            // own and the group's name for the rest.
            it = blocks.emplace(figure.group, figure.group.empty() ? std::string("Response:Success\r\n")
                                                                     : figure.group + "\r\n").first;
        }
        // A text goes before the number, and a missing measurement before its placeholder value.
        const std::string value = !figure.text.empty() ? figure.text
                                  : figure.none        ? std::string("none")
                                                       : text::toText(figure.value);
        it->second += std::string(figure.field) + ": " + value + "\r\n";
    }
    std::string reply;
    // The blank line closes each block. Without figures the Reply would be empty, but
    // collectFigures always adds the service's own.
    for (const std::string& group : groups) reply += blocks[group] + "\r\n";
    return reply;
}

// Gathers the samples by metric name, since the list runs server by server while a metric's lines
// have to stand together under one HELP and TYPE. With two servers, both tolvane_server_up lines
// follow the same heading.
std::string metricsText(const std::vector<Figure>& figures) {
    std::vector<const char*> names;
    std::map<std::string, std::string> samples;
    for (const Figure& figure : figures) {
        if (figure.metric == nullptr) continue;
        auto it = samples.find(figure.metric);
        // The first figure of a metric supplies the help and type for all of its samples.
        if (it == samples.end()) {
            names.push_back(figure.metric);
            it = samples.emplace(figure.metric, std::string("# HELP ") + figure.metric + " " + figure.help +
                                                    "\n# TYPE " + figure.metric + " " + figure.type + "\n").first;
        }
        std::string& out = it->second;
        out += figure.metric;
        // The suffix is added to the sample's name but was not part of the lookup, so _sum and
        // _count stay with their summary.
        out += figure.suffix;
        if (!figure.labels.empty()) {
            out += '{';
            for (std::size_t i = 0; i < figure.labels.size(); ++i) {
                if (i != 0) out += ',';
                // A finished name looks like
                // tolvane_server_round_trip_seconds{server="a",quantile="0.5"}.
                out += std::string(figure.labels[i].first) + "=\"" + labelValue(figure.labels[i].second) + "\"";
            }
            out += '}';
        }
        out += ' ' + metricValue(figure) + '\n';
    }
    std::string text;
    for (const char* name : names) text += samples[name];
    return text;
}

// Collects as client 0, which is no connection, so no single user's rights narrow the list.
std::string metricsText(const Context& context) { return metricsText(collectFigures(context, 0)); }

void answerStats(const CommandSpec&, const OptionValues&, const Caller& caller, const ReplyDone& done) {
    // Collects for the asking connection, so a signed-in user sees only the servers within reach.
    done(statsReply(collectFigures(*caller.context, caller.client)));
}

}  // namespace command
