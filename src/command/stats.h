// The service's live figures as text for the HTTP port's /metrics.
#pragma once

#include <string>

#include "command/context.h"

namespace command {

std::string metricsText(const Context& context);

}  // namespace command
