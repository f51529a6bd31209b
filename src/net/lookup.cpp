#include "net/lookup.h"

#include <memory>
#include <utility>

#include "platform/platform.h"

namespace net {

namespace {

struct Lookup {
    std::string host;
    Resolver resolver = nullptr;
    LookupDone done;
    // The thread may outlive the loop: it holds a mailbox, not the loop.
    std::shared_ptr<LoopMailbox> mailbox;
};

bool resolve(const Lookup& lookup, std::uint32_t* address, int* error) {
    return lookup.resolver != nullptr ? lookup.resolver(lookup.host, address, error)
                                      : platform::resolveIPv4(lookup.host, address, error);
}

unsigned lookUpOnThread(void* parameter) {
    std::shared_ptr<Lookup> lookup(static_cast<Lookup*>(parameter));
    std::uint32_t address = 0;
    int error = 0;
    const bool found = resolve(*lookup, &address, &error);
    // The answer is handed over with the request: what done holds is
    // released on the loop thread (or here, when the loop has stopped).
    const std::shared_ptr<LoopMailbox> mailbox = lookup->mailbox;
    postTo(mailbox, [lookup = std::move(lookup), found, address, error] { lookup->done(found, address, error); });
    return 0;
}

}  // namespace

void lookUpHost(Loop& loop, const std::string& host, LookupDone done) {
    std::uint32_t address = 0;
    if (platform::parseIPv4(host, &address)) {
        done(true, address, 0);
        return;
    }
    auto* lookup = new Lookup{host, resolver(loop), std::move(done), loopMailbox(loop)};
    if (!platform::startDetachedThread(lookUpOnThread, lookup)) {
        // No thread to spare: the look-up is made here.
        std::unique_ptr<Lookup> owned(lookup);
        int error = 0;
        const bool found = resolve(*owned, &address, &error);
        owned->done(found, address, error);
    }
}

}  // namespace net
