/*
 * Swaps the running users and sign-in settings for those of a config.txt already read, all or
 * nothing: each sign-in problem is logged first, and replaceAccess is called only when there was
 * none.
 */
#include "app/reload.h"

#include "command/signin.h"
#include "log/log.h"
#include "text/text.h"

namespace app {

bool reloadSignIn(command::Context& context, const ConfigFile& config) {
    const char* const kKept = "the users and sign-in settings stay as they were";
    if (config.missing) {
        logging::logMessage(std::string("Reload of config.txt failed: the file cannot be read; ") + kKept,
                            logging::ERROR, 0);
        return false;
    }
    bool bad = false;
    for (const ConfigProblem& problem : config.problems) {
        // Problems on other lines are passed over without a word in the log and do not stop the
        // reload, since the settings they concern are not taken here.
        if (!problem.signIn) continue;
        bad = true;
        logging::logMessage("config.txt:" + text::toText(problem.line) + ": " + problem.text, logging::WARNING, 0);
    }
    if (bad) {
        logging::logMessage(std::string("Reload of config.txt failed: ") + kKept, logging::ERROR, 0);
        return false;
    }
    const std::size_t users = config.users.size();
    logging::logMessage("Reloaded config.txt: " + text::toText(static_cast<long long>(users)) +
                            (users == 1 ? " user" : " users") +
                            " and the sign-in settings; everything else stays as it was until a restart",
                        logging::INFO, 0);
    command::replaceAccess(context, accessSettings(config));
    return true;
}

}  // namespace app
