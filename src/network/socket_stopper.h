#pragma once
// Socket stoppers let another thread end a wait for readiness. A non-blocking stream waits in
// poll on its descriptor together with the read end of a private wake channel (the
// SocketStopper); one byte written into the channel ends the wait. A SocketStopperPair holds one
// stopper per direction and a Broken flag, and decides what a woken wait means: an interrupt
// makes the current (or next) wait of each direction answer false once; a break makes every
// later write wait answer false at once. Any thread may interrupt or break; one thread waits per
// direction.
#include <atomic>

namespace Network {

class SocketStopper {
public:
    enum Mode { READ = 0, WRITE = 1 };
    enum Result { kReady = 0, kInterrupted = 1, kWoken = 2, kPollFailed = 3 };

    // Makes the wake channel; CreateError holds errno when that failed (FDs stay -1).
    SocketStopper();
    // Closes both ends; a failing close reports an assertion.
    void Close();
    // Waits until descriptor is ready for mode or the stopper is woken.
    Result Wait(int descriptor, int mode);
    // Sets the flag (interrupt) or clears it (break), then writes the wake byte.
    void Wake(bool interrupt);

    int FDs[2] = {-1, -1};
    int CreateError = 0;

private:
    std::atomic<bool> Interrupted{false};
};

class SocketStopperPair {
public:
    // Throws Common::Error 0x3042E (with the system error) when either stopper cannot be made
    // (the first is closed again).
    SocketStopperPair();
    void Close();
    // Wakes the current or next wait of each direction with the interrupt flag.
    bool Interrupt();
    // Marks the pair broken and wakes both directions without the flag.
    void Break();
    // True when descriptor became ready; false when interrupted, broken (for WRITE) or poll
    // failed (which breaks the pair).
    bool Wait(int descriptor, int direction);
    bool IsBroken() const { return Broken.load(); }

private:
    std::atomic<bool> Broken{false};
    SocketStopper Writer;
    SocketStopper Reader;
};

}  // namespace Network
