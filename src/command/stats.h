// The service's live figures: what it counts of its commands and Replies,
// and the one list of figures that `stats` shows as blocks and the HTTP
// port's /metrics in Prometheus's text format. Each figure is one row of
// that list: its field in the stats Reply, its metric, its type and help.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command/catalogue.h"
#include "command/context.h"
#include "command/reply.h"

namespace command {


// Loop thread: counts a line's Reply under its command (null: a word that is
// no command, or no word) and its outcome. A few additions.
void countReply(Context& context, const CommandSpec* entry, std::string_view answer);

// One figure. Its group is the block it shows in (empty: the service's
// own); labels tell the metric's samples apart.
struct Figure {
    std::string group;       // "Server: east", "Command: ping", ...; "" for the service's block
    const char* field;       // in the stats block; null: in /metrics only
    const char* metric;      // the metric's name; null: in stats only
    const char* type;        // "gauge", "counter" or "summary"
    const char* help;
    std::vector<std::pair<const char*, std::string>> labels;
    const char* suffix = "";      // a summary's "_sum" or "_count"
    long long value = 0;
    bool none = false;            // no value now (stats "none", /metrics NaN)
    bool micros = false;          // the value is in microseconds, the metric in seconds (never negative)
    std::string text;             // stats shows this instead of the value when given
};

// Loop thread: every figure now. client: the connection that asks (0: the
// console, the HTTP port): a signed-in user sees its servers only.
std::vector<Figure> collectFigures(const Context& context, std::uint64_t client);
// The figures as stats shows them: the service's block, then one per group.
std::string statsReply(const std::vector<Figure>& figures);
// The figures in Prometheus's text exposition format (version 0.0.4).
std::string metricsText(const std::vector<Figure>& figures);
std::string metricsText(const Context& context);

// The stats command.
void answerStats(const CommandSpec& entry, const OptionValues& values, const Caller& caller, const ReplyDone& done);

}  // namespace command
