// The escape text of the console's colours and clearing, the same on every
// platform: a terminal takes it as it is, and the Windows side of writeStdout
// turns it into console calls. Empty when standard output is no console.
#include "platform/platform.h"

namespace platform {

std::string consoleColour(int attribute) {
    if (!stdoutIsTerminal()) return std::string();
    switch (attribute) {
        case 15: return "\x1b[97m";
        case 14: return "\x1b[93m";
        case 12: return "\x1b[91m";
        case 10: return "\x1b[92m";
        default: return std::string();
    }
}

std::string consoleResetColour() {
    if (!stdoutIsTerminal()) return std::string();
    return "\x1b[0m";
}

std::string consoleClearScreen() {
    if (!stdoutIsTerminal()) return std::string();
    return "\x1b[H\x1b[2J\x1b[3J";
}

}  // namespace platform
