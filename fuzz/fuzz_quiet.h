// Shared by the fuzz targets: keeps the logger from writing files or console
// lines, so a target spends its time in the code under test and leaves
// nothing behind in the working directory.
#pragma once

#include "log/log.h"

namespace fuzzing {

inline void quietLogger() {
    logging::setFileLogging(false);
    logging::setDebugLevel(-1);  // every message has verbosity 0 or more: all dropped
}

// Stops the run with a message when a property of the code under test fails;
// libFuzzer records the input that led here.
[[noreturn]] void fail(const char* what);

}  // namespace fuzzing
