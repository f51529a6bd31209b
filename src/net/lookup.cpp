#include "net/lookup.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "net/loop.h"
#include "platform/platform.h"

namespace net {

namespace {

std::atomic<Resolver> gResolver{nullptr};

// Where a finished look-up hands its answer to the loop. It is never
// destroyed: a look-up thread may outlive the loop (and main) while its
// resolver waits, and then finds the box closed and posts nothing.
struct PostBox {
    std::mutex lock;
    bool open = false;
    bool hooked = false;  // the loop's stop closes the box
};

PostBox& postBox() {
    static PostBox* box = new PostBox;
    return *box;
}

bool resolve(const std::string& host, std::uint32_t* address, int* error) {
    const Resolver resolver = gResolver.load();
    return resolver != nullptr ? resolver(host, address, error) : platform::resolveIPv4(host, address, error);
}

struct Lookup {
    std::string host;
    LookupDone done;
};

unsigned lookUpOnThread(void* parameter) {
    std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(parameter));
    std::uint32_t address = 0;
    int error = 0;
    const bool found = resolve(lookup->host, &address, &error);
    PostBox& box = postBox();
    std::lock_guard<std::mutex> guard(box.lock);
    if (!box.open) return 0;  // the loop stopped: nobody waits for it
    // The answer is handed over with the request: what done holds is
    // released on the loop thread.
    std::shared_ptr<Lookup> owned(lookup.release());
    post([owned, found, address, error] { owned->done(found, address, error); });
    return 0;
}

}  // namespace

void lookUpHost(const std::string& host, LookupDone done) {
    std::uint32_t address = 0;
    if (platform::parseIPv4(host, &address)) {
        done(true, address, 0);
        return;
    }
    PostBox& box = postBox();
    {
        std::lock_guard<std::mutex> guard(box.lock);
        box.open = true;
        if (!box.hooked) {
            box.hooked = true;
            atLoopStop([] {
                PostBox& stopping = postBox();
                std::lock_guard<std::mutex> closing(stopping.lock);
                stopping.open = false;
                stopping.hooked = false;
            });
        }
    }
    auto* lookup = new Lookup{host, std::move(done)};
    if (!platform::startDetachedThread(lookUpOnThread, lookup)) {
        // No thread to spare: the look-up is made here.
        std::unique_ptr<Lookup> owned(lookup);
        int error = 0;
        const bool found = resolve(owned->host, &address, &error);
        owned->done(found, address, error);
    }
}

void setResolverForTesting(Resolver resolver) { gResolver = resolver; }

}  // namespace net
