#pragma once
// The dead-session aborter: one checking thread that sends each registered session a keep-alive
// once per the session's interval and closes the session (then interrupts its transport) when
// the keep-alive cannot be written, which wakes every thread blocked on its channels. A session
// busy writing answers its keep-alive without sending, so it is never closed for being busy.
// Register and Unregister may come from any thread and never wait for the checking thread.
#include "network/session/session.h"

#include "common/event.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace Network {

// How the checking thread reads the time and waits; tests step both instead of sleeping.
class AborterClock {
public:
    virtual ~AborterClock() = default;
    // Milliseconds since the epoch.
    virtual int64_t NowMs() = 0;
    // Waits until wake is set or timeoutMs passed (0xFFFFFFFF: no limit).
    virtual void Wait(Event& wake, uint32_t timeoutMs) = 0;
};

class DeadSessionAborter : public SessionChecker {
public:
    // An interval of 0 or a null key is ignored.
    void Register(const void* key, std::weak_ptr<Session> session, uint32_t interval) override;
    void Unregister(const void* key) override;
    ~DeadSessionAborter() override;

private:
    friend std::shared_ptr<DeadSessionAborter> CreateDeadSessionAborter(
        std::unique_ptr<AborterClock> clock);
    explicit DeadSessionAborter(std::unique_ptr<AborterClock> clock);
    static int ThreadRoutine(void* argument);
    void Run();

    struct Entry {
        uint32_t Interval = 0;
        int64_t NextCheck = 0;
        std::weak_ptr<Session> SessionRef;
    };

    std::unique_ptr<AborterClock> Clock;
    Event WakeEvent{true, false};
    std::recursive_mutex Lock;  // Data and Stopping
    std::map<const void*, Entry> Data;
    std::unique_ptr<Common::ThreadAccessor> Thread;
    bool Stopping = false;
};

// Starts the checking thread; throws the thread creator's Common::Error when it cannot. A null
// clock reads the wall clock and waits on the event.
std::shared_ptr<DeadSessionAborter> CreateDeadSessionAborter(
    std::unique_ptr<AborterClock> clock = nullptr);

}  // namespace Network
