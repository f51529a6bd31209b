#include "net/loop.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log/log.h"

namespace net {

struct LoopMailbox {
    std::mutex lock;
    Loop* loop = nullptr;  // null once the loop stopped
};

namespace {

struct Watch {
    IoTarget* target = nullptr;
    bool read = false;
    bool write = false;
};

}  // namespace

// The loop's own state. Posted tasks and the running flag are shared with
// other threads (under postLock); all else is the loop thread's.
struct LoopState {
    platform::PollerHandle poller = platform::kInvalidPoller;
    platform::Waker waker;
    platform::ThreadHandle thread = platform::kInvalidThread;
    std::atomic<bool> running{false};
    std::atomic<bool> stopAsked{false};
    std::atomic<std::thread::id> loopThread{};
    std::atomic<Resolver> resolver{nullptr};
    std::mutex startLock;

    std::mutex postLock;
    std::vector<Task> posted;
    bool wakePending = false;
    std::shared_ptr<LoopMailbox> mailbox = std::make_shared<LoopMailbox>();

    std::unordered_map<platform::SocketHandle, Watch> watches;
    std::unordered_set<platform::SocketHandle> unwatchedThisTurn;
    std::map<std::pair<std::int64_t, std::uint64_t>, Task> timers;
    std::uint64_t nextTimer = 0;
    std::vector<Task> turnEnd;
    std::vector<Task> stopHooks;
};

namespace {

void runPosted(LoopState& loop) {
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> guard(loop.postLock);
        tasks.swap(loop.posted);
        loop.wakePending = false;
    }
    for (Task& task : tasks) task();
}

void runTurnEnd(LoopState& loop) {
    // A task may queue more: run until none is left.
    while (!loop.turnEnd.empty()) {
        std::vector<Task> tasks;
        tasks.swap(loop.turnEnd);
        for (Task& task : tasks) task();
    }
}

int runDueTimers(LoopState& loop) {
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

unsigned loopThread(void* parameter) {
    LoopState& loop = *static_cast<LoopState*>(parameter);
    loop.loopThread = std::this_thread::get_id();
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
    loop.loopThread = std::thread::id();
    return 0;
}

}  // namespace

Loop::Loop() : state(std::make_unique<LoopState>()) {}

Loop::~Loop() {
    loopStop(*this);
    {
        std::lock_guard<std::mutex> guard(state->mailbox->lock);
        state->mailbox->loop = nullptr;
    }
    if (state->poller != platform::kInvalidPoller) {
        platform::wakerClose(state->waker);
        platform::pollerClose(state->poller);
    }
}

bool loopStart(Loop& owner) {
    LoopState& loop = *owner.state;
    std::lock_guard<std::mutex> guard(loop.startLock);
    if (loop.running.load()) return true;
    if (loop.poller == platform::kInvalidPoller) {
        loop.poller = platform::pollerCreate();
        if (loop.poller == platform::kInvalidPoller) return false;
        if (!platform::wakerOpen(loop.waker)) return false;
        platform::pollerSet(loop.poller, loop.waker.readEnd, true, false, false);
    }
    {
        std::lock_guard<std::mutex> box(loop.mailbox->lock);
        loop.mailbox->loop = &owner;
    }
    loop.stopAsked = false;
    loop.running = true;
    loop.thread = platform::startThread(loopThread, &loop);
    if (loop.thread == platform::kInvalidThread) {
        loop.running = false;
        return false;
    }
    return true;
}

void loopStop(Loop& owner) {
    LoopState& loop = *owner.state;
    if (!loop.running.load() || onLoopThread(owner)) return;
    {
        std::lock_guard<std::mutex> box(loop.mailbox->lock);
        loop.mailbox->loop = nullptr;
    }
    {
        std::lock_guard<std::mutex> guard(loop.postLock);
        loop.stopAsked = true;
    }
    platform::wakerSignal(loop.waker);
    platform::waitThread(loop.thread);
    loop.thread = platform::kInvalidThread;
    loop.running = false;
}

bool loopRunning(const Loop& loop) { return loop.state->running.load(); }

bool onLoopThread(const Loop& loop) { return loop.state->loopThread.load() == std::this_thread::get_id(); }

bool post(Loop& owner, Task task) {
    LoopState& loop = *owner.state;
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

std::shared_ptr<LoopMailbox> loopMailbox(Loop& loop) { return loop.state->mailbox; }

bool postTo(const std::shared_ptr<LoopMailbox>& mailbox, Task task) {
    if (!mailbox) return false;
    std::lock_guard<std::mutex> guard(mailbox->lock);
    return mailbox->loop != nullptr && post(*mailbox->loop, std::move(task));
}

bool runOnLoopUntilDone(Loop& loop, const std::function<void(const Task& finished)>& start) {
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
    if (onLoopThread(loop) || !loopRunning(loop)) {
        start(finished);
        return isDone();
    }
    if (!post(loop, [start, finished] { start(finished); })) return false;
    std::unique_lock<std::mutex> lock(state->lock);
    // A loop that stops first never finishes it: look again now and then.
    while (!state->signalled.wait_for(lock, std::chrono::milliseconds(200), [&] { return state->done; })) {
        if (!loopRunning(loop)) return false;
    }
    return true;
}

bool runOnLoop(Loop& loop, const Task& task) {
    return runOnLoopUntilDone(loop, [task](const Task& finished) {
        task();
        finished();
    });
}

bool watchSocket(Loop& owner, platform::SocketHandle socket, IoTarget* target, bool read, bool write) {
    LoopState& loop = *owner.state;
    auto it = loop.watches.find(socket);
    const bool added = it != loop.watches.end();
    if (!platform::pollerSet(loop.poller, socket, read, write, added)) return false;
    loop.watches[socket] = Watch{target, read, write};
    loop.unwatchedThisTurn.erase(socket);
    return true;
}

void updateSocket(Loop& owner, platform::SocketHandle socket, bool read, bool write) {
    LoopState& loop = *owner.state;
    auto it = loop.watches.find(socket);
    if (it == loop.watches.end()) return;
    if (it->second.read == read && it->second.write == write) return;
    it->second.read = read;
    it->second.write = write;
    platform::pollerSet(loop.poller, socket, read, write, true);
}

void unwatchSocket(Loop& owner, platform::SocketHandle socket) {
    LoopState& loop = *owner.state;
    auto it = loop.watches.find(socket);
    if (it == loop.watches.end()) return;
    loop.watches.erase(it);
    platform::pollerRemove(loop.poller, socket);
    loop.unwatchedThisTurn.insert(socket);
}

TimerId addTimer(Loop& owner, int ms, Task task) {
    LoopState& loop = *owner.state;
    TimerId timer;
    timer.due = platform::monotonicMs() + (ms > 0 ? ms : 0);
    timer.id = ++loop.nextTimer;
    loop.timers.emplace(std::make_pair(timer.due, timer.id), std::move(task));
    return timer;
}

void cancelTimer(Loop& loop, TimerId& timer) {
    if (timer.armed()) loop.state->timers.erase(std::make_pair(timer.due, timer.id));
    timer = TimerId();
}

void atTurnEnd(Loop& loop, Task task) { loop.state->turnEnd.push_back(std::move(task)); }

void atLoopStop(Loop& loop, Task hook) { loop.state->stopHooks.push_back(std::move(hook)); }

void setResolver(Loop& loop, Resolver resolver) { loop.state->resolver = resolver; }

Resolver resolver(const Loop& loop) { return loop.state->resolver.load(); }

std::int64_t loopNowMs() { return platform::monotonicMs(); }

}  // namespace net
