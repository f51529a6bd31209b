/*
 * Drives one thread through repeated turns: run the turn-end tasks and due timers, wait in the
 * poller, hand ready sockets to their targets, then run what other threads posted. Posted tasks
 * cross threads in a list under postLock, with a waker that ends the wait; watches, timers and the
 * turn-end list have no lock and so belong to the loop thread. The poller exists only after
 * loopStart, so sockets are watched after it. loopStop first shuts out new posts, then the thread
 * runs those already accepted, the stop hooks and the last turn-end tasks before it ends.
 */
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

// Shared ownership lets it outlive the Loop. postTo keeps lock for the whole post, and ~Loop takes
// the same lock, so the loop cannot go away in the middle of a post. Lock order: this lock first,
// then postLock.
struct LoopMailbox {
    std::mutex lock;
    Loop* loop = nullptr;  // null once the loop stopped
};

namespace {

// The target is not owned. read and write repeat what the poller was last asked for, so that
// updateSocket can skip a call that changes nothing.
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
    // The default id matches no running thread, so onLoopThread is false before the start and
    // after the end.
    std::atomic<std::thread::id> loopThread{};
    std::atomic<Resolver> resolver{nullptr};
    std::mutex startLock;

    std::mutex postLock;
    std::vector<Task> posted;
    // True from the first post until runPosted takes the list: three posts in between signal the
    // waker once.
    bool wakePending = false;
    // Set with posted (under postLock): a turn with nothing posted takes no lock.
    std::atomic<bool> anyPosted{false};
    std::shared_ptr<LoopMailbox> mailbox = std::make_shared<LoopMailbox>();

    std::unordered_map<platform::SocketHandle, Watch> watches;
    std::unordered_set<platform::SocketHandle> unwatchedThisTurn;
    // Keyed by due time, then number: the first entry is the next one due, and timers due in the
    // same millisecond run in the order they were added.
    std::map<std::pair<std::int64_t, std::uint64_t>, Task> timers;
    std::uint64_t nextTimer = 0;
    std::vector<Task> turnEnd;
    std::vector<Task> turnEndRunning;  // the tasks of the turn's end now running; kept for its room
    std::vector<Task> stopHooks;
    std::int64_t wokeUs = 0;  // the monotonic clock at the present turn's wake-up (0: none yet)
};

namespace {

void runPosted(LoopState& loop) {
    if (!loop.anyPosted.load(std::memory_order_acquire)) return;
    std::vector<Task> tasks;
    {
        // The list is taken under the lock but run outside it, so a task may call post() itself
        // without a deadlock. What it posts waits for the next turn, and with wakePending cleared
        // that post signals the waker again, so the next wait ends at once.
        std::lock_guard<std::mutex> guard(loop.postLock);
        tasks.swap(loop.posted);
        loop.wakePending = false;
        loop.anyPosted.store(false, std::memory_order_relaxed);
    }
    for (Task& task : tasks) task();
}

void runTurnEnd(LoopState& loop) {
    // A task may queue more: run until none is left.
    // The two lists trade places and keep their room, so that a steady
    // turn allocates no list.
    while (!loop.turnEnd.empty()) {
        std::vector<Task>& tasks = loop.turnEndRunning;
        // Tasks queued while these run go into the other list, so the walk below is not disturbed.
        tasks.swap(loop.turnEnd);
        for (Task& task : tasks) task();
        tasks.clear();
    }
}

// Runs every timer that is due and returns how long the wait may last: -1 with no timer left, else
// the milliseconds to the next one, at most 1000. With the clock at 5000, a timer due at 5200
// gives 200 and one due at 9000 gives 1000.
int runDueTimers(LoopState& loop) {
    for (;;) {
        if (loop.timers.empty()) return -1;
        auto first = loop.timers.begin();
        const std::int64_t now = platform::monotonicMs();
        if (first->first.first > now) {
            const std::int64_t wait = first->first.first - now;
            return wait > 1000 ? 1000 : static_cast<int>(wait);
        }
        // Moved out and erased before it runs, because the task may add or cancel timers and so
        // change the map.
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
        // Timers may have queued turn-end work, which has to go out before the wait and not after
        // it.
        runTurnEnd(loop);
        // A task posted meanwhile also woke the wait: this only saves the wait's call.
        if (loop.anyPosted.load(std::memory_order_acquire)) wait = 0;
        // With no timer (-1) the wait is still bounded, so the stop flag is looked at about once a
        // second even without a signal.
        if (wait < 0 || wait > 1000) wait = 1000;
        const int count = platform::pollerWait(loop.poller, ready, wait);
        loop.wokeUs = platform::monotonicUs();
        if (count < 0) {
            logging::logMessage("The event loop's wait failed (" + std::to_string(platform::socketLastError()) + ")",
                                logging::ERROR, 0);
            // A wait that keeps failing returns at once; the pause keeps the thread from spinning.
            platform::sleepMs(10);
            continue;
        }
        // (clear() of a hash set costs its whole bucket array, even empty)
        if (!loop.unwatchedThisTurn.empty()) loop.unwatchedThisTurn.clear();
        for (const platform::ReadyEvent& event : ready) {
            if (event.socket == loop.waker.readEnd) {
                // Drained only when it woke the wait: no read on every turn.
                platform::wakerDrain(loop.waker);
                continue;
            }
            if (!loop.unwatchedThisTurn.empty() && loop.unwatchedThisTurn.count(event.socket) != 0) continue;
            // Looked up afresh for each event, since an earlier onReady in this batch may have
            // added or removed watches. The iterator is not used after onReady, so a target may
            // unwatch its own socket there.
            auto it = loop.watches.find(event.socket);
            if (it == loop.watches.end()) continue;
            it->second.target->onReady(event.events);
        }
        runPosted(loop);
    }
    // Tasks that post() accepted before the stop still run, ahead of the hooks.
    runPosted(loop);
    std::vector<Task> hooks;
    hooks.swap(loop.stopHooks);
    for (Task& hook : hooks) hook();
    // The hooks may have queued turn-end tasks of their own, and no further turn would run them.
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

bool loopStart(Loop& loop) {
    LoopState& state = *loop.state;
    std::lock_guard<std::mutex> guard(state.startLock);
    if (state.running.load()) return true;
    // Poller and waker stay open over a stop and are reused by the next start; the destructor
    // closes them.
    if (state.poller == platform::kInvalidPoller) {
        state.poller = platform::pollerCreate();
        if (state.poller == platform::kInvalidPoller) return false;
        if (!platform::wakerOpen(state.waker)) return false;
        platform::pollerSet(state.poller, state.waker.readEnd, true, false, false);
    }
    {
        std::lock_guard<std::mutex> box(state.mailbox->lock);
        // Set on each start, because loopStop clears it.
        state.mailbox->loop = &loop;
    }
    state.stopAsked = false;
    // Set before the thread exists, so that a post made right after the thread begins is not
    // refused; taken back below when no thread could be started.
    state.running = true;
    state.thread = platform::startThread(loopThread, &state);
    if (state.thread == platform::kInvalidThread) {
        state.running = false;
        return false;
    }
    return true;
}

void loopStop(Loop& loop) {
    LoopState& state = *loop.state;
    if (!state.running.load() || onLoopThread(loop)) return;
    {
        std::lock_guard<std::mutex> box(state.mailbox->lock);
        state.mailbox->loop = nullptr;
    }
    {
        // Under postLock a post either gets in before the flag, and is run by the thread's last
        // runPosted, or sees the flag and returns false. Without the lock a task could be accepted
        // and then left unrun.
        std::lock_guard<std::mutex> guard(state.postLock);
        state.stopAsked = true;
    }
    platform::wakerSignal(state.waker);
    platform::waitThread(state.thread);
    state.thread = platform::kInvalidThread;
    state.running = false;
}

bool loopRunning(const Loop& loop) { return loop.state->running.load(); }

bool onLoopThread(const Loop& loop) { return loop.state->loopThread.load() == std::this_thread::get_id(); }

bool post(Loop& loop, Task task) {
    LoopState& state = *loop.state;
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(state.postLock);
        if (!state.running.load() || state.stopAsked.load()) return false;
        state.posted.push_back(std::move(task));
        state.anyPosted.store(true, std::memory_order_release);
        wake = !state.wakePending;
        state.wakePending = true;
    }
    // Signalled after the lock is released, so the woken thread does not run straight into it.
    if (wake) platform::wakerSignal(state.waker);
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
    // Shared, not on the stack: the callee may keep finished and call it after this function has
    // given up and returned.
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
        // Tells a slow answer from a loop that ended: the first waits another 200 ms, the second
        // returns false.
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

bool watchSocket(Loop& loop, platform::SocketHandle socket, IoTarget* target, bool read, bool write) {
    LoopState& state = *loop.state;
    auto it = state.watches.find(socket);
    // True when the socket is already in the poller, which then changes its entry instead of
    // adding one. Watching it again replaces the target.
    const bool added = it != state.watches.end();
    if (!platform::pollerSet(state.poller, socket, read, write, added)) return false;
    state.watches[socket] = Watch{target, read, write};
    // A handle unwatched and watched again within one turn must not have its events skipped.
    state.unwatchedThisTurn.erase(socket);
    return true;
}

void updateSocket(Loop& loop, platform::SocketHandle socket, bool read, bool write) {
    LoopState& state = *loop.state;
    auto it = state.watches.find(socket);
    if (it == state.watches.end()) return;
    if (it->second.read == read && it->second.write == write) return;
    it->second.read = read;
    it->second.write = write;
    platform::pollerSet(state.poller, socket, read, write, true);
}

void unwatchSocket(Loop& loop, platform::SocketHandle socket) {
    LoopState& state = *loop.state;
    auto it = state.watches.find(socket);
    if (it == state.watches.end()) return;
    state.watches.erase(it);
    platform::pollerRemove(state.poller, socket);
    // The batch being run may still hold an event for this handle; the mark makes loopThread pass
    // over it.
    state.unwatchedThisTurn.insert(socket);
}

TimerId addTimer(Loop& loop, int ms, Task task) {
    LoopState& state = *loop.state;
    TimerId timer;
    timer.due = platform::monotonicMs() + (ms > 0 ? ms : 0);
    // Counted up before use, so the first id is 1 and 0 stays free to mean no timer.
    timer.id = ++state.nextTimer;
    state.timers.emplace(std::make_pair(timer.due, timer.id), std::move(task));
    return timer;
}

void cancelTimer(Loop& loop, TimerId& timer) {
    // The pair is the timer's key in the map; once the timer has run it is gone from there, and
    // the erase finds nothing.
    if (timer.armed()) loop.state->timers.erase(std::make_pair(timer.due, timer.id));
    timer = TimerId();
}

void atTurnEnd(Loop& loop, Task task) { loop.state->turnEnd.push_back(std::move(task)); }

void atLoopStop(Loop& loop, Task hook) { loop.state->stopHooks.push_back(std::move(hook)); }

void setResolver(Loop& loop, Resolver resolver) { loop.state->resolver = resolver; }

Resolver resolver(const Loop& loop) { return loop.state->resolver.load(); }

std::int64_t loopNowMs() { return platform::monotonicMs(); }

std::int64_t loopWokeUs(const Loop& loop) {
    const std::int64_t woke = loop.state->wokeUs;
    return woke != 0 ? woke : platform::monotonicUs();
}

}  // namespace net
