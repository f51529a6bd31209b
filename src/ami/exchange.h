// One action at a time on a manager link: send it, read until its answer is
// complete, and turn the collected text into an ActionResult.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ami/action.h"
#include "platform/platform.h"

namespace ami {

// The TCP link to one server's manager interface. Exchanges on it run one
// after the other; the link closes when the last user lets go of it.
struct ServerLink {
    explicit ServerLink(platform::SocketHandle s) : socket(s) {}
    ~ServerLink() {
        if (socket.valid()) platform::socketShutdown(socket.get(), platform::ShutdownHow::Both);
    }
    platform::UniqueSocket socket;
    std::mutex exchangeLock;
};
using LinkRef = std::shared_ptr<ServerLink>;

// Decides, read after read, whether the answer to one action is complete:
// - a plain action ends with the first complete block that has a Response line
//   and no ActionID or the action's own;
// - a list action ends there too when that response opens no list, else with
//   the complete block of the first completing event ("Complete" in its Event
//   line) that has no ActionID or the action's own.
// Bytes before the answer (pushed events, leftovers) are passed over.
class EndTest {
public:
    EndTest(std::string actionId, bool waitForList)
        : actionId_(std::move(actionId)), waitForList_(waitForList) {}
    // collected must only grow between calls.
    bool complete(std::string_view collected);

private:
    bool idMatches(std::string_view block) const;
    std::string actionId_;
    bool waitForList_;
    std::size_t scanned_ = 0;
    bool ownResponseSeen_ = false;
};

bool responseComplete(std::string_view collected, const std::string& actionId, bool waitForList);

// Sends the action and collects the answer into response. waitMs < 0 takes the
// socket layer's receive wait.
void exchangeAction(const std::string& action, std::string& response, ServerLink& link,
                    bool waitForList, int waitMs = -1);
void readResponse(const std::string& response, ActionResult& result);

// Frames nothing itself: runs the exchange and the reader over a finished action.
void runAction(const std::string& action, ActionResult& result, ServerLink& link, bool waitForList);

// The wait for each read of a server's answer (ms); the socket layer's default
// unless configured.
void setServerWaitMs(int ms);
int serverWaitMs();

}  // namespace ami
