// Tolvane: drives Asterisk servers over their manager interface on behalf of
// simple text clients. The flags are read in app::runMain; the platform runs
// it (on Windows, as a service when the service manager started it).
#include "app/command_line.h"
#include "platform/platform.h"

namespace {

int gArgc = 0;
char** gArgv = nullptr;

int runWithArguments() { return app::runMain(gArgc, gArgv); }

}  // namespace

int main(int argc, char** argv) {
    gArgc = argc;
    gArgv = argv;
    return platform::runProgram(runWithArguments);
}
