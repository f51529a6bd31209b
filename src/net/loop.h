// The event loop: one thread waits on every socket of the service (the command
// port, its clients, the manager links) and runs what each is ready for, its
// timers, and the tasks other threads post to it. Everything a loop object
// owns is touched by the loop thread only; other threads reach it through
// post(), which wakes the wait.
#pragma once

#include <cstdint>
#include <functional>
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

// Starts the loop thread once; true when it runs (also when it already did).
bool loopStart();
// Ends the loop: runs the stop hooks on the loop thread, then waits for the
// thread to end. Not from the loop thread itself.
void loopStop();
bool loopRunning();
bool onLoopThread();

// Any thread: runs task on the loop thread, soon and in posting order.
// False when no loop runs (the task is dropped).
bool post(Task task);
// Any thread: runs start on the loop and waits until it calls finished, at
// once or later (a server's answer). False when no loop runs, or it stopped
// before finished was called. On the loop thread, or with no loop, start runs
// right there and only what finishes at once is waited for.
bool runOnLoopUntilDone(const std::function<void(const Task& finished)>& start);
// Runs task on the loop and waits until it ran.
bool runOnLoop(const Task& task);

// ---- Loop thread only --------------------------------------------------------

// Watches a socket for reading and/or writing; the target's onReady runs when
// it is ready. A socket is watched by one target at a time.
bool watchSocket(platform::SocketHandle socket, IoTarget* target, bool read, bool write);
void updateSocket(platform::SocketHandle socket, bool read, bool write);
// Stops watching: no later event of this socket reaches its target, also not
// in the batch that is being run.
void unwatchSocket(platform::SocketHandle socket);

// Runs task once, ms milliseconds from now.
TimerId addTimer(int ms, Task task);
// Cancels a timer (no harm when it has run or was never set) and clears it.
void cancelTimer(TimerId& timer);

// Runs task once at the end of this loop turn, before the loop waits again:
// what a turn queued for a socket goes out in one send.
void atTurnEnd(Task task);
// Runs hook on the loop thread when the loop stops (close what is open).
void atLoopStop(Task hook);

std::int64_t loopNowMs();

}  // namespace net
