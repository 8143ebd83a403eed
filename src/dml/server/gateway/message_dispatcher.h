#pragma once
// The fan-out of one core's committed changes to the consumers of its subscribed views. Every
// message, consumer addition and removal becomes a command on one first-in-first-out queue that
// is executed in order, so a consumer receives exactly the messages queued between its addition
// and its removal. "immediately" mode executes the queue in a caller's thread (after a write, and
// inside RemoveConsumer); "detached" mode runs a thread of its own. Any thread may call every
// operation; at most one dispatch loop runs at a time, and consumers are called without the lock.
#include "async/object_queue.h"
#include "common/event.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "common/thread.h"
#include "dml/api/view_spec.h"
#include "dml/server/core/core_config.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

namespace Dml {

// Where content readers register the consumers of their views' news.
class ConsumerRegistry : public Common::NonCopyable {
public:
    virtual ~ConsumerRegistry() = default;
    // Returns the consumer's identity (its address), which RemoveConsumer takes back.
    virtual uint64_t AddConsumer(const std::shared_ptr<Async::ObjectConsumer<Message>>& consumer,
                                 uint64_t logId) = 0;
    virtual void RemoveConsumer(uint64_t identity, uint64_t logId) = 0;
};

class MessageDispatcher final : public Async::ObjectConsumer<Message>, public ConsumerRegistry {
public:
    enum Mode : int32_t { Immediately = 0, Detached = 1 };

    struct Command {
        enum Kind : int32_t { AddConsumerKind = 0, RemoveConsumerKind = 1, DeliverKind = 2 };
        Message Payload;
        std::shared_ptr<Async::ObjectConsumer<Message>> Consumer;
        uint64_t Identity = 0;
        Kind What = DeliverKind;
        uint64_t LogId = 0;
    };
    static Command MakeAddConsumerCommand(
        const std::shared_ptr<Async::ObjectConsumer<Message>>& consumer, uint64_t logId);
    static Command MakeRemoveConsumerCommand(uint64_t identity, uint64_t logId);
    static Command MakeDeliverCommand(const Message& message);

    explicit MessageDispatcher(const CoreConfig& config);
    ~MessageDispatcher() override;

    // Queues the message for every active consumer; never refuses it and never dispatches. A
    // message that no consumer would receive is dropped at once (no copy, no wake-up).
    bool Consume(const Message& message) override;
    uint64_t AddConsumer(const std::shared_ptr<Async::ObjectConsumer<Message>>& consumer,
                         uint64_t logId) override;
    // In "immediately" mode also executes the queue, unless a loop already runs.
    void RemoveConsumer(uint64_t identity, uint64_t logId) override;

    Mode GetMode() const { return DispatchMode; }
    void DispatchIfImmediate();
    // Stops dispatching: the thread (detached mode) ends after its current loop, and whatever
    // is still queued is dropped unexecuted. Later calls only log.
    void Shutdown();

private:
    using Commands = std::list<Command>;

    static int ThreadRoutine(void* self);
    void Enqueue(Command command);
    void DispatchNow();
    void DispatchLoop();
    void Execute(const Command& command);
    void Deliver(Async::ObjectConsumer<Message>& consumer, const Message& message);

    const CoreConfig Config;
    const Mode DispatchMode;
    ::Event Wake;
    ::Mutex Lock;
    std::atomic<bool> ShutdownFlag{false};
    bool DispatchLocked = false;  // guarded by Lock
    std::list<std::shared_ptr<Async::ObjectConsumer<Message>>> Active;  // the loop's own
    Commands Pending;                                                   // guarded by Lock
    // The consumers whose addition is queued and whose removal is not (identity -> additions),
    // guarded by Lock: a message queued while it is empty would reach no consumer.
    std::unordered_map<uint64_t, uint32_t> Queued;
    Commands Processing;                                                // the loop's own
    std::unique_ptr<Common::Thread> Worker;
};

}  // namespace Dml
