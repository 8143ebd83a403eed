#pragma once
// Socket stoppers let another thread end a wait for readiness. A non-blocking stream waits in
// poll on its descriptor together with the stopper's wake descriptor (an eventfd, made by the
// stopper's first wait that has to poll, so a stream whose waits never block costs no
// descriptor); Wake marks a pending wake and, when a thread is waiting, signals the eventfd. A
// wake with nobody waiting stays pending and ends the next wait at once. A SocketStopperPair
// holds one stopper per direction and a Broken flag, and decides what a woken wait means: an
// interrupt makes the current (or next) wait of each direction answer false once; a break makes
// every later write wait answer false at once. Any thread may interrupt or break; one thread
// waits per direction.
#include <atomic>

namespace Network {

class SocketStopper {
public:
    enum Mode { READ = 0, WRITE = 1 };
    enum Result { Ready = 0, Interrupted = 1, Woken = 2, PollFailed = 3 };

    SocketStopper() = default;
    SocketStopper(const SocketStopper&) = delete;
    SocketStopper& operator=(const SocketStopper&) = delete;
    // Closes the wake descriptor; a failing close reports an assertion. No thread may wait or
    // wake meanwhile.
    void Close();
    // Answers a pending wake at once; otherwise waits until descriptor is ready for mode or the
    // stopper is woken. PollFailed also when the wake descriptor cannot be made (traced as
    // 0x3042E with the system error).
    Result Wait(int descriptor, int mode);
    // Marks an interrupt (interrupt true) or a plain wake (false, replacing a pending interrupt)
    // and signals a waiting thread.
    void Wake(bool interrupt);

private:
    enum Pending : int { Nothing = 0, WakePending = 1, InterruptPending = 2 };
    Result TakePending();

    std::atomic<int> WakeDescriptor{-1};
    std::atomic<int> PendingWake{Nothing};
    // True while the waiting thread may be inside poll. Wake signals the descriptor only then:
    // the waiter sets it before its last look at PendingWake and Wake sets PendingWake before it
    // looks here, so a wake is either seen by that look or signalled (all sequentially
    // consistent).
    std::atomic<bool> Waiting{false};
};

class SocketStopperPair {
public:
    SocketStopperPair() = default;
    void Close();
    // Wakes the current or next wait of each direction with the interrupt flag.
    bool Interrupt();
    // Marks the pair broken and wakes both directions without the flag.
    void Break();
    // True when descriptor became ready or the wait was woken; false when interrupted, broken
    // (for WRITE) or poll failed (which breaks the pair).
    bool Wait(int descriptor, int direction);
    bool IsBroken() const { return Broken.load(); }

private:
    std::atomic<bool> Broken{false};
    SocketStopper Writer;
    SocketStopper Reader;
};

}  // namespace Network
