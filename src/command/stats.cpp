#include "command/stats.h"

namespace command {

std::string metricsText(const Context&) { return std::string(); }

}  // namespace command
