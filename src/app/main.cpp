// Tolvane: drives Asterisk servers over their manager interface on behalf of
// simple text clients. Command-line arguments are not used.
#include "app/lifecycle.h"
#include "platform/platform.h"

int main() { return platform::runProgram(app::runService); }
