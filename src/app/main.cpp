// Tolvane: drives Asterisk servers over their manager interface on behalf of
// simple text clients. The flags are read in app::runMain.
#include "app/command_line.h"

int main(int argc, char** argv) { return app::runMain(argc, argv); }
