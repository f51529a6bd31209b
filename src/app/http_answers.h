// What the HTTP port answers for the service: /health from the state of the
// manager links, /metrics from the live figures.
#pragma once

#include <string_view>

#include "command/context.h"
#include "net/http_port.h"

namespace app {

// Loop thread: the answer to a GET of /health or /metrics (404 for any other
// path). /health: 200 "ok" while the service runs and every server's link is
// up (also with no server at all); else 503 with one line "server NAME: STATE"
// for each server whose link is not up, or "stopping" once the service stops.
net::HttpAnswer httpAnswer(const command::Context& context, bool running, std::string_view path);

}  // namespace app
