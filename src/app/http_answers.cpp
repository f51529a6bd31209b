/*
 * Turns a request path into an HTTP answer by reading the context's link states or figures at the
 * moment of the call, keeping nothing between calls.
 */
#include "app/http_answers.h"

#include <string>

#include "ami/link.h"
#include "ami/registry.h"
#include "command/stats.h"

namespace app {

namespace {

net::HttpAnswer health(const command::Context& context, bool running) {
    net::HttpAnswer answer;
    // Checked before the links: with no servers left, the loop below would find nothing wrong and
    // answer "ok".
    if (!running) {
        answer.status = 503;
        answer.body = "stopping\n";
        return answer;
    }
    for (const ami::LinkRef& link : ami::allServers(context.servers)) {
        if (ami::linkUp(*link)) continue;
        const ami::LinkStatus status = ami::linkStatus(*link);
        answer.body += "server " + status.name + ": " + status.state + "\n";
    }
    // The body doubles as the verdict: one link that is down makes it non-empty, hence 503.
    if (answer.body.empty()) {
        answer.body = "ok\n";
    } else {
        answer.status = 503;
    }
    return answer;
}

}  // namespace

net::HttpAnswer httpAnswer(const command::Context& context, bool running, std::string_view path) {
    // Paths match exactly, case included: "/health/" gets the 404.
    if (path == "/health") return health(context, running);
    net::HttpAnswer answer;
    if (path == "/metrics") {
        answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
        answer.body = command::metricsText(context);
        return answer;
    }
    answer.status = 404;
    answer.body = "not found\n";
    return answer;
}

}  // namespace app
