/*
 * Bounds a socket wait by shutting the socket down from a second thread. Watch supplies the
 * socket, Arm sets the deadline and starts the thread on first use, and Disarm withdraws the
 * deadline, returning false if it has already expired.
 */
#include "network/connect_wait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace Network {

namespace {
constexpr std::chrono::milliseconds kDefaultBound(120000);
std::atomic<int64_t> BoundOverride{0};
}  // namespace

std::chrono::milliseconds GetConnectWaitBound() {
    const int64_t bound = BoundOverride.load();
    // A zero or negative override selects the default of 120000 ms.
    return bound > 0 ? std::chrono::milliseconds(bound) : kDefaultBound;
}

namespace Detail {
void SetConnectWaitBound(std::chrono::milliseconds bound) { BoundOverride.store(bound.count()); }
}  // namespace Detail

ConnectWaitWatch::~ConnectWaitWatch() {
    {
        std::lock_guard<std::mutex> guard(Lock);
        Stopping = true;
    }
    Changed.notify_all();
    // Joined without Lock, which Run must retake to see Stopping; the descriptor is closed only
    // after Run has ended.
    if (Worker.joinable())
        Worker.join();
    if (Descriptor >= 0)
        ::close(Descriptor);
}

bool ConnectWaitWatch::Watch(int descriptor) {
    // The duplicate refers to the same socket, so shutting it down also ends waits on the caller's
    // descriptor.
    const int copy = descriptor >= 0 ? ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0) : -1;
    std::lock_guard<std::mutex> guard(Lock);
    if (Descriptor >= 0)
        ::close(Descriptor);
    Descriptor = copy;
    // A socket that arrives after expiry is shut down at once.
    if (HasExpired && Descriptor >= 0)
        ::shutdown(Descriptor, SHUT_RDWR);
    return copy >= 0;
}

void ConnectWaitWatch::Arm() {
    {
        std::lock_guard<std::mutex> guard(Lock);
        Armed = true;
        Deadline = std::chrono::steady_clock::now() + GetConnectWaitBound();
        if (!Worker.joinable())
            Worker = std::thread([this] { Run(); });
    }
    Changed.notify_all();
}

bool ConnectWaitWatch::Disarm() {
    std::lock_guard<std::mutex> guard(Lock);
    Armed = false;
    return !HasExpired;
}

bool ConnectWaitWatch::Expired() const {
    std::lock_guard<std::mutex> guard(Lock);
    return HasExpired;
}

void ConnectWaitWatch::Run() {
    std::unique_lock<std::mutex> guard(Lock);
    while (!Stopping) {
        if (!Armed) {
            Changed.wait(guard);
            continue;
        }
        // Rechecked after a timeout, since Disarm or a later Arm may have taken Lock first.
        if (Changed.wait_until(guard, Deadline) == std::cv_status::timeout && Armed &&
            std::chrono::steady_clock::now() >= Deadline) {
            HasExpired = true;
            Armed = false;
            if (Descriptor >= 0)
                ::shutdown(Descriptor, SHUT_RDWR);
        }
    }
}

}  // namespace Network
