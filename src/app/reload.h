// A reload of config.txt while the service runs (SIGHUP on POSIX): the users
// of its [user] sections and the sign-in settings (cmd_auth, cmd_auth_delay,
// cmd_auth_lockout) take the place of the running ones; nothing else changes
// until a restart. A file that cannot be read, or that has a problem on one
// of those lines, changes nothing.
#pragma once

#include "app/config.h"
#include "command/context.h"

namespace app {

// Loop thread: takes the users and sign-in settings of config (as loadConfig
// read it) into the context, and logs how it went: a WARNING per problem on
// those lines and an ERROR when nothing was taken, else one INFO line. True
// when they were taken.
bool reloadSignIn(command::Context& context, const ConfigFile& config);

}  // namespace app
