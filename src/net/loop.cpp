#include "net/loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log/log.h"

namespace net {

namespace {

struct Watch {
    IoTarget* target = nullptr;
    bool read = false;
    bool write = false;
};

// The loop's own state. Posted tasks and the running flag are shared with
// other threads (under postLock); all else is the loop thread's.
struct Loop {
    platform::PollerHandle poller = platform::kInvalidPoller;
    platform::Waker waker;
    platform::ThreadHandle thread = platform::kInvalidThread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopAsked{false};

    std::mutex postLock;
    std::vector<Task> posted;
    bool wakePending = false;

    std::unordered_map<platform::SocketHandle, Watch> watches;
    std::unordered_set<platform::SocketHandle> unwatchedThisTurn;
    std::map<std::pair<std::int64_t, std::uint64_t>, Task> timers;
    std::uint64_t nextTimer = 0;
    std::vector<Task> turnEnd;
    std::vector<Task> stopHooks;
};

Loop& theLoop() {
    // Never destroyed: threads may still post while the process exits.
    static auto* loop = new Loop;
    return *loop;
}

thread_local bool tOnLoop = false;

void runPosted(Loop& loop) {
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> guard(loop.postLock);
        tasks.swap(loop.posted);
        loop.wakePending = false;
    }
    for (Task& task : tasks) task();
}

void runTurnEnd(Loop& loop) {
    // A task may queue more: run until none is left.
    while (!loop.turnEnd.empty()) {
        std::vector<Task> tasks;
        tasks.swap(loop.turnEnd);
        for (Task& task : tasks) task();
    }
}

int runDueTimers(Loop& loop) {
    for (;;) {
        if (loop.timers.empty()) return -1;
        auto first = loop.timers.begin();
        const std::int64_t now = platform::monotonicMs();
        if (first->first.first > now) {
            const std::int64_t wait = first->first.first - now;
            return wait > 1000 ? 1000 : static_cast<int>(wait);
        }
        Task task = std::move(first->second);
        loop.timers.erase(first);
        task();
    }
}

unsigned loopThread(void*) {
    Loop& loop = theLoop();
    tOnLoop = true;
    std::vector<platform::ReadyEvent> ready;
    while (!loop.stopAsked.load()) {
        runTurnEnd(loop);
        int wait = runDueTimers(loop);
        runTurnEnd(loop);
        {
            std::lock_guard<std::mutex> guard(loop.postLock);
            if (!loop.posted.empty()) wait = 0;
        }
        if (wait < 0 || wait > 1000) wait = 1000;
        const int count = platform::pollerWait(loop.poller, ready, wait);
        if (count < 0) {
            logging::logMessage("The event loop's wait failed (" + std::to_string(platform::socketLastError()) + ")",
                                logging::ERROR, 0);
            platform::sleepMs(10);
            continue;
        }
        loop.unwatchedThisTurn.clear();
        for (const platform::ReadyEvent& event : ready) {
            if (event.socket == loop.waker.readEnd) {
                // Drained only when it woke the wait: no read on every turn.
                platform::wakerDrain(loop.waker);
                continue;
            }
            if (loop.unwatchedThisTurn.count(event.socket) != 0) continue;
            auto it = loop.watches.find(event.socket);
            if (it == loop.watches.end()) continue;
            it->second.target->onReady(event.events);
        }
        runPosted(loop);
    }
    runPosted(loop);
    std::vector<Task> hooks;
    hooks.swap(loop.stopHooks);
    for (Task& hook : hooks) hook();
    runTurnEnd(loop);
    tOnLoop = false;
    return 0;
}

}  // namespace

bool loopStart() {
    Loop& loop = theLoop();
    static std::mutex startLock;
    std::lock_guard<std::mutex> guard(startLock);
    if (loop.running.load()) return true;
    if (loop.poller == platform::kInvalidPoller) {
        loop.poller = platform::pollerCreate();
        if (loop.poller == platform::kInvalidPoller) return false;
        if (!platform::wakerOpen(loop.waker)) return false;
        platform::pollerSet(loop.poller, loop.waker.readEnd, true, false, false);
    }
    loop.stopAsked = false;
    loop.running = true;
    loop.thread = platform::startThread(loopThread, nullptr);
    if (loop.thread == platform::kInvalidThread) {
        loop.running = false;
        return false;
    }
    return true;
}

void loopStop() {
    Loop& loop = theLoop();
    if (!loop.running.load() || tOnLoop) return;
    {
        std::lock_guard<std::mutex> guard(loop.postLock);
        loop.stopAsked = true;
    }
    platform::wakerSignal(loop.waker);
    platform::waitThread(loop.thread);
    loop.thread = platform::kInvalidThread;
    loop.running = false;
}

bool loopRunning() { return theLoop().running.load(); }

bool onLoopThread() { return tOnLoop; }

bool post(Task task) {
    Loop& loop = theLoop();
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(loop.postLock);
        if (!loop.running.load() || loop.stopAsked.load()) return false;
        loop.posted.push_back(std::move(task));
        wake = !loop.wakePending;
        loop.wakePending = true;
    }
    if (wake) platform::wakerSignal(loop.waker);
    return true;
}

bool runOnLoopUntilDone(const std::function<void(const Task& finished)>& start) {
    struct Done {
        std::mutex lock;
        std::condition_variable signalled;
        bool done = false;
    };
    auto state = std::make_shared<Done>();
    const Task finished = [state] {
        std::lock_guard<std::mutex> guard(state->lock);
        state->done = true;
        state->signalled.notify_all();
    };
    const auto isDone = [&state] {
        std::lock_guard<std::mutex> guard(state->lock);
        return state->done;
    };
    // On the loop itself, or with no loop, only what finishes at once can be waited for.
    if (tOnLoop || !loopRunning()) {
        start(finished);
        return isDone();
    }
    if (!post([start, finished] { start(finished); })) return false;
    std::unique_lock<std::mutex> lock(state->lock);
    // A loop that stops first never finishes it: look again now and then.
    while (!state->signalled.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->done; })) {
        if (!loopRunning()) return false;
    }
    return true;
}

bool runOnLoop(const Task& task) {
    return runOnLoopUntilDone([task](const Task& finished) {
        task();
        finished();
    });
}

bool watchSocket(platform::SocketHandle socket, IoTarget* target, bool read, bool write) {
    Loop& loop = theLoop();
    auto it = loop.watches.find(socket);
    const bool added = it != loop.watches.end();
    if (!platform::pollerSet(loop.poller, socket, read, write, added)) return false;
    loop.watches[socket] = Watch{target, read, write};
    loop.unwatchedThisTurn.erase(socket);
    return true;
}

void updateSocket(platform::SocketHandle socket, bool read, bool write) {
    Loop& loop = theLoop();
    auto it = loop.watches.find(socket);
    if (it == loop.watches.end()) return;
    if (it->second.read == read && it->second.write == write) return;
    it->second.read = read;
    it->second.write = write;
    platform::pollerSet(loop.poller, socket, read, write, true);
}

void unwatchSocket(platform::SocketHandle socket) {
    Loop& loop = theLoop();
    auto it = loop.watches.find(socket);
    if (it == loop.watches.end()) return;
    loop.watches.erase(it);
    platform::pollerRemove(loop.poller, socket);
    loop.unwatchedThisTurn.insert(socket);
}

TimerId addTimer(int ms, Task task) {
    Loop& loop = theLoop();
    TimerId timer;
    timer.due = platform::monotonicMs() + (ms > 0 ? ms : 0);
    timer.id = ++loop.nextTimer;
    loop.timers.emplace(std::make_pair(timer.due, timer.id), std::move(task));
    return timer;
}

void cancelTimer(TimerId& timer) {
    if (timer.armed()) theLoop().timers.erase(std::make_pair(timer.due, timer.id));
    timer = TimerId();
}

void atTurnEnd(Task task) { theLoop().turnEnd.push_back(std::move(task)); }

void atLoopStop(Task hook) { theLoop().stopHooks.push_back(std::move(hook)); }

std::int64_t loopNowMs() { return platform::monotonicMs(); }

}  // namespace net
