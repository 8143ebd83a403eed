/*
 * Callers append commands to Pending under Lock, and DispatchNow lets one thread at a time move
 * them in batches to Processing and execute them. The loop works on Active and Processing without
 * the lock, which DispatchLocked makes possible by admitting a single loop. Queued runs ahead of
 * Active: it shows the consumers as they will stand once Pending has been executed, so Consume can
 * judge a message without looking at the loop's list. In immediate mode Consume and AddConsumer
 * only queue, and their commands wait until DispatchIfImmediate or RemoveConsumer is called.
 */
#include "dml/server/gateway/message_dispatcher.h"

#include "async/error.h"
#include "common/assertion.h"
#include "common/format.h"
#include "common/logging.h"
#include "common/trace.h"

#include <exception>
#include <new>

namespace Dml {

namespace {

constexpr const char* DispatcherChannel = "dml_core";

// Module-log lines are formatted only when the channel wants them.
#define DISPATCHER_LOG(level, format, ...)                                                      \
    do {                                                                                        \
        if (Logging::IsEnabled(DispatcherChannel, level))                                       \
            Logging::Print(level, DispatcherChannel, format,                                    \
                           Logging::SourceLocation(__FILE__, __func__, __LINE__), __VA_ARGS__); \
    } while (false)

}  // namespace

// The command shares ownership, so the consumer stays alive while its addition waits, even if the
// caller lets go of it.
MessageDispatcher::Command MessageDispatcher::MakeAddConsumerCommand(
    const std::shared_ptr<Async::ObjectConsumer<Message>>& consumer, uint64_t logId) {
    Command command;
    command.Consumer = consumer;
    command.What = Command::AddConsumerKind;
    command.LogId = logId;
    return command;
}

MessageDispatcher::Command MessageDispatcher::MakeRemoveConsumerCommand(uint64_t identity,
                                                                        uint64_t logId) {
    Command command;
    command.Identity = identity;
    command.What = Command::RemoveConsumerKind;
    command.LogId = logId;
    return command;
}

MessageDispatcher::Command MessageDispatcher::MakeDeliverCommand(const Message& message) {
    Command command;
    command.Payload = message;
    command.What = Command::DeliverKind;
    return command;
}

MessageDispatcher::MessageDispatcher(const CoreConfig& config)
    : Config(config), DispatchMode(config.AsyncDispatch ? Detached : Immediately),
      Wake(false, false) {
    DISPATCHER_LOG(2, "[MessageDispatcher][%u-%u] stage: ctor, mode:'%s'", Config.DispatcherId,
                   Config.CoreId, DispatchMode == Detached ? "detached" : "immediately");
    if (DispatchMode == Detached)
        Worker = std::make_unique<Common::Thread>(&MessageDispatcher::ThreadRoutine, this);
}

MessageDispatcher::~MessageDispatcher() {
    DISPATCHER_LOG(2, "[MessageDispatcher][%u-%u] stage: dtor", Config.DispatcherId,
                   Config.CoreId);
    Shutdown();
}

bool MessageDispatcher::Consume(const Message& message) {
    // Checked and queued under one hold of the (recursive) lock, so that no addition or removal
    // falls between. Every consumer added before this message was also removed before it:
    // delivering it would reach nobody.
    MutexLock guard(Lock);
    if (!Queued.empty())
        Enqueue(MakeDeliverCommand(message));
    return false;
}

uint64_t MessageDispatcher::AddConsumer(
    const std::shared_ptr<Async::ObjectConsumer<Message>>& consumer, uint64_t logId) {
    DISPATCHER_LOG(1, "[MessageDispatcher][%u-%u][%llu] stage: add consumer, id: %llu",
                   Config.DispatcherId, Config.CoreId, static_cast<unsigned long long>(logId),
                   static_cast<unsigned long long>(logId));
    const uint64_t identity = reinterpret_cast<uint64_t>(consumer.get());
    {
        MutexLock guard(Lock);
        // Adding one consumer twice leaves a count of 2 here and two entries in Active, so it gets
        // each message twice until one removal drops both.
        ++Queued[identity];
        Enqueue(MakeAddConsumerCommand(consumer, logId));
    }
    return identity;
}

void MessageDispatcher::RemoveConsumer(uint64_t identity, uint64_t logId) {
    DISPATCHER_LOG(1, "[MessageDispatcher][%u-%u][%llu] stage: remove consumer, id: %llu",
                   Config.DispatcherId, Config.CoreId, static_cast<unsigned long long>(logId),
                   static_cast<unsigned long long>(logId));
    {
        // A removal takes out every addition of that identity, as the loop does.
        MutexLock guard(Lock);
        Queued.erase(identity);
        Enqueue(MakeRemoveConsumerCommand(identity, logId));
    }
    // Runs after the guard is gone, since consumers are called from here. When another loop is
    // running, or in detached mode, the call can return before the removal has been executed, and
    // the consumer may still receive messages queued earlier.
    if (DispatchMode == Immediately)
        DispatchNow();
}

void MessageDispatcher::DispatchIfImmediate() {
    if (DispatchMode == Immediately)
        DispatchNow();
}

void MessageDispatcher::Shutdown() {
    const bool already = ShutdownFlag.load();
    DISPATCHER_LOG(2, "[MessageDispatcher][%u-%u] stage: shutdown, ShutdownFlag: %d",
                   Config.DispatcherId, Config.CoreId, already ? 1 : 0);
    // Of several callers that all read false above, the exchange lets one through; the rest return
    // without waiting for the thread.
    if (already || ShutdownFlag.exchange(true))
        return;
    // Set after the flag, so that the woken thread finds the flag raised and leaves its loop.
    Wake.Set();
    if (Worker) {
        DISPATCHER_LOG(2, "[MessageDispatcher][%u-%u] stage: shutdown wait", Config.DispatcherId,
                       Config.CoreId);
        // The thread must have ended before Processing is taken below, because its loop uses that
        // list without the lock.
        Worker->Wait();
    }
    DISPATCHER_LOG(2, "[MessageDispatcher][%u-%u] stage: shutdown wait done",
                   Config.DispatcherId, Config.CoreId);
    Commands dropped;
    dropped.swap(Processing);
    const size_t processing = dropped.size();
    dropped.clear();
    {
        MutexLock guard(Lock);
        // Only the swap needs the lock; the commands are destroyed after it, as that may release
        // the last reference to a consumer and run its destructor.
        dropped.swap(Pending);
    }
    const size_t pending = dropped.size();
    dropped.clear();
    DISPATCHER_LOG(2, "[MessageDispatcher][%u-%u] stage: shutdown done, processing: %zu, pending: %zu",
                   Config.DispatcherId, Config.CoreId, processing, pending);
}

int MessageDispatcher::ThreadRoutine(void* self) {
    auto& dispatcher = *static_cast<MessageDispatcher*>(self);
    while (!dispatcher.ShutdownFlag.load()) {
        dispatcher.Wake.Wait();
        if (dispatcher.ShutdownFlag.load())
            break;
        dispatcher.DispatchNow();
    }
    return 0;
}

void MessageDispatcher::Enqueue(Command command) {
    MutexLock guard(Lock);
    Pending.push_back(std::move(command));
    Wake.Set();
}

void MessageDispatcher::DispatchNow() {
    {
        MutexLock guard(Lock);
        // The running loop picks up the caller's commands. This also ends the nested call when a
        // consumer calls RemoveConsumer from its own Consume: the removal waits its turn instead
        // of changing Active during the walk over it.
        if (DispatchLocked)
            return;
        DispatchLocked = true;
    }
    try {
        DispatchLoop();
    } catch (...) {
        // Only the loop's own bookkeeping can get here (consumers are shielded); the flag must
        // not stay set, or this core would never publish again.
        MutexLock guard(Lock);
        DispatchLocked = false;
        throw;
    }
}

void MessageDispatcher::DispatchLoop() {
    for (;;) {
        {
            MutexLock guard(Lock);
            if (Pending.empty()) {
                if (!DispatchLocked)
                    Common::ReportAssertion("DispatchLocked && \"State logic broken.\"", __FILE__,
                                            __LINE__);
                // Cleared under the same hold of the lock that found Pending empty. A command
                // queued later therefore meets a clear flag at the next DispatchNow; with a gap
                // between the two steps it could be left lying.
                DispatchLocked = false;
                return;
            }
            // Commands that arrive during a batch collect in Pending for the next round: with 3
            // taken and 1 added meanwhile, the loop executes 3, then 1, then returns.
            Pending.swap(Processing);
        }
        for (const Command& command : Processing)
            Execute(command);
        // Add commands hold their consumers until here, so one added and removed in the same batch
        // is destroyed no earlier than this.
        Processing.clear();
    }
}

void MessageDispatcher::Execute(const Command& command) {
    switch (command.What) {
    case Command::AddConsumerKind:
        DISPATCHER_LOG(1, "[MessageDispatcher][%u-%u][%llu] stage: add active consumer, id: %llu",
                       Config.DispatcherId, Config.CoreId,
                       static_cast<unsigned long long>(command.LogId),
                       static_cast<unsigned long long>(command.LogId));
        Active.push_back(command.Consumer);
        break;
    case Command::RemoveConsumerKind:
        DISPATCHER_LOG(1,
                       "[MessageDispatcher][%u-%u][%llu] stage: remove active consumer, id: %llu",
                       Config.DispatcherId, Config.CoreId,
                       static_cast<unsigned long long>(command.LogId),
                       static_cast<unsigned long long>(command.LogId));
        // Active has kept the consumer alive until now, so its address cannot have passed to
        // another one; an unknown identity removes nothing.
        Active.remove_if([&](const auto& consumer) {
            return reinterpret_cast<uint64_t>(consumer.get()) == command.Identity;
        });
        break;
    case Command::DeliverKind:
        for (const auto& consumer : Active)
            Deliver(*consumer, command.Payload);
        break;
    }
}

// A consumer that throws loses that one message; the others, and later messages, still go out.
// Whatever it threw is traced as an error.
void MessageDispatcher::Deliver(Async::ObjectConsumer<Message>& consumer, const Message& message) {
    try {
        // The result is ignored: a refusal neither stops the walk nor removes the consumer.
        consumer.Consume(message);
    } catch (const Common::Error& error) {
        Common::TraceError(DispatcherChannel, 4, error);
    } catch (const std::exception& failure) {
        Common::TraceError(
            DispatcherChannel, 4,
            Common::Error(Async::ErrorCode::OperationStdException,
                          Common::FormatPlaceholders(
                              Common::String(Async::ErrorText::OperationStdException),
                              Common::String(u"Consume"), Common::FromUtf8(failure.what())),
                          COMMON_LINE_TAG));
    } catch (...) {
        Common::TraceError(
            DispatcherChannel, 4,
            Common::Error(Async::ErrorCode::OperationUnknownException,
                          Common::FormatPlaceholders(
                              Common::String(Async::ErrorText::OperationUnknownException),
                              Common::String(u"Consume")),
                          COMMON_LINE_TAG));
    }
}

#undef DISPATCHER_LOG

}  // namespace Dml
