// The event loop: one thread waits on every socket of the service (the command
// port, its clients, the manager links) and runs what each is ready for, its
// timers, and the tasks other threads post to it. A loop is a value: the
// application makes one and hands it to whoever needs it (tests make their
// own). Everything a loop object owns is touched by the loop thread only;
// other threads reach it through post(), which wakes the wait.
//
// The lifetime rule of everything on the loop: callbacks and timers hold a
// handle (an id, or a weak reference), never a raw pointer or reference to a
// loop object; an object that ends is marked and freed after the turn
// (atTurnEnd); a fan-out never changes the list it walks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace net {

using Task = std::function<void()>;

// What a watched socket is ready for: platform::ReadyBits.
class IoTarget {
public:
    virtual ~IoTarget() = default;
    virtual void onReady(unsigned events) = 0;
};

// A timer: its due time and its number; id 0 is no timer.
struct TimerId {
    std::int64_t due = 0;
    std::uint64_t id = 0;
    bool armed() const { return id != 0; }
};

// Turns a host name into an IPv4 address (tests hand in their own).
using Resolver = bool (*)(const std::string& host, std::uint32_t* address, int* error);

struct LoopState;

// One event loop. Its state lives behind the pointer, so that a Loop can be
// made anywhere without the platform's headers.
struct Loop {
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    std::unique_ptr<LoopState> state;
};

// Starts the loop thread once; true when it runs (also when it already did).
bool loopStart(Loop& loop);
// Ends the loop: runs the stop hooks on the loop thread, then waits for the
// thread to end. Not from the loop thread itself.
void loopStop(Loop& loop);
bool loopRunning(const Loop& loop);
bool onLoopThread(const Loop& loop);

// Any thread: runs task on the loop thread, soon and in posting order.
// False when the loop does not run (the task is dropped).
bool post(Loop& loop, Task task);
// Any thread: runs start on the loop and waits until it calls finished, at
// once or later (a server's answer). False when the loop does not run, or it
// stopped before finished was called. On the loop thread, or with the loop
// not running, start runs right there and only what finishes at once is
// waited for.
bool runOnLoopUntilDone(Loop& loop, const std::function<void(const Task& finished)>& start);
// Runs task on the loop and waits until it ran.
bool runOnLoop(Loop& loop, const Task& task);

// A handle to a loop that another thread may keep longer than the loop
// lives (a name look-up whose resolver hangs): posting through it does
// nothing once the loop has stopped.
struct LoopMailbox;
std::shared_ptr<LoopMailbox> loopMailbox(Loop& loop);
bool postTo(const std::shared_ptr<LoopMailbox>& mailbox, Task task);

// ---- Loop thread only --------------------------------------------------------

// Watches a socket for reading and/or writing; the target's onReady runs when
// it is ready. A socket is watched by one target at a time; the target stays
// registered until unwatchSocket, which its owner calls before it ends.
bool watchSocket(Loop& loop, platform::SocketHandle socket, IoTarget* target, bool read, bool write);
void updateSocket(Loop& loop, platform::SocketHandle socket, bool read, bool write);
// Stops watching: no later event of this socket reaches its target, also not
// in the batch that is being run.
void unwatchSocket(Loop& loop, platform::SocketHandle socket);

// Runs task once, ms milliseconds from now.
TimerId addTimer(Loop& loop, int ms, Task task);
// Cancels a timer (no harm when it has run or was never set) and clears it.
void cancelTimer(Loop& loop, TimerId& timer);

// Runs task once at the end of this loop turn, before the loop waits again:
// what a turn queued for a socket goes out in one send, and what ended in
// the turn is freed.
void atTurnEnd(Loop& loop, Task task);
// Runs hook on the loop thread when the loop stops (close what is open).
void atLoopStop(Loop& loop, Task hook);

// The resolver name look-ups use (the platform's until set).
void setResolver(Loop& loop, Resolver resolver);
Resolver resolver(const Loop& loop);

// The monotonic clock the loop's timers run on, in milliseconds.
std::int64_t loopNowMs();
// Loop thread: the same clock in microseconds as read once when the present
// turn woke (what the turn does is stamped with it, without a clock read
// each); the clock itself before the loop's first wake-up.
std::int64_t loopWokeUs(const Loop& loop);

}  // namespace net
