#pragma once
// Streams of values between asynchronous parts. Producers hand values to an ObjectConsumer; a
// single reader collects them through an ObjectReader, giving a consumer and a completion
// handler, and is served at once when values wait (in the reader's thread) or by the next value
// that arrives (in the producer's thread). Async::Detail::Queue is the implementation; derived
// queues may change how values are prepared and stored through its hooks. Any number of
// producers may call Consume while one reader reads; the queue's lock is never held while a
// consumer or a handler runs. The reader's consumer and handler must outlive its read.
#include "async/error.h"
#include "async/job.h"
#include "async/work_description.h"
#include "common/assertion.h"
#include "common/mutex.h"
#include "common/non_copyable.h"

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

namespace Async {

template <typename T>
class ObjectConsumer : public Common::NonCopyable {
public:
    virtual ~ObjectConsumer() = default;
    // True: the consumer takes no more (the value was not taken or it wants to stop).
    virtual bool Consume(const T& value) = 0;
};

template <typename T>
class ObjectReader : public Common::NonCopyable {
public:
    virtual ~ObjectReader() = default;
    virtual std::shared_ptr<Job> Read(ObjectConsumer<T>& consumer, ActionHandler& handler) = 0;
};

template <typename T>
class ObjectQueue : public virtual ObjectConsumer<T>, public virtual ObjectReader<T> {};

// 0xF90001 "ASYNC: The operation result is invalid.": a second read while one waits.
Common::Error MakeConcurrentReadError();

namespace Detail {

// Holds values while no read waits; while one waits, every new value goes straight to it.
template <typename T>
class Queue : public ObjectQueue<T> {
public:
    using Items = std::deque<T>;
    using Describer = WorkDescription (*)();

    explicit Queue(Describer describer = nullptr)
        : ReadDescriber(describer), Shared(std::make_shared<ReadState>()) {}

    // A read still waiting is a logic error of the owner; it is reported and the reader is
    // completed with 0xF90002.
    ~Queue() override {
        std::shared_ptr<ReadJob> pending;
        {
            Guard guard(Shared->Lock);
            pending = Shared->PendingRead;
        }
        if (pending) {
            Common::ReportAssertion("!\"Premature async queue destruction.\"", __FILE__, __LINE__);
            pending->Cancel();
        }
    }

    // Hands one value to the queue: stored, or delivered to the waiting read. The answer is
    // that of the reader's consumer, false when stored, true once a reader asked to stop.
    bool Consume(const T& value) override {
        T prepared = PrepareItem(value);
        for (;;) {
            std::shared_ptr<ReadJob> reader;
            {
                Guard guard(Shared->Lock);
                if (Finished)
                    return true;
                if (!Shared->PendingRead) {
                    StoreItem(Items_, std::move(prepared));
                    return false;
                }
                reader = std::move(Shared->PendingRead);
            }
            bool answer = false;
            if (reader->Deliver(prepared, answer))
                return answer;
            // The read was cancelled as the value reached it: the value goes to the queue
            // again rather than being lost.
        }
    }

    std::shared_ptr<Job> Read(ObjectConsumer<T>& consumer, ActionHandler& handler) override {
        Items taken;
        bool concurrent = false;
        {
            Guard guard(Shared->Lock);
            if (Shared->PendingRead) {
                concurrent = true;
            } else if (Items_.empty()) {
                auto job = std::make_shared<ReadJob>(*this, consumer, handler);
                Shared->PendingRead = job;
                return job;
            } else {
                SwapItems(Items_, taken);
            }
        }
        if (concurrent)
            return ReportCompletion(MakeConcurrentReadError(), handler);
        bool stop = false;
        for (const T& item : taken)
            if ((stop = consumer.Consume(item)))
                break;
        if (stop) {
            Guard guard(Shared->Lock);
            Finished = true;
        }
        return ReportSuccess(handler);
    }

protected:
    virtual T PrepareItem(const T& value) { return value; }
    virtual void StoreItem(Items& items, T&& value) {
        if (!items.empty())
            StoreBehind(items, std::move(value));
        else
            items.push_back(std::move(value));
    }
    virtual void StoreBehind(Items& items, T&& value) { items.push_back(std::move(value)); }
    virtual void SwapItems(Items& first, Items& second) { first.swap(second); }

private:
    class Guard {
    public:
        explicit Guard(::Mutex& mutex) : Held(mutex) { Held.Lock(); }
        ~Guard() { Held.Unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        ::Mutex& Held;
    };

    class ReadJob;

    // The queue's lock and its waiting read, shared with the read's job: a Cancel racing with
    // the delivery and the queue's destruction still finds them.
    struct ReadState {
        ::Mutex Lock;
        std::shared_ptr<ReadJob> PendingRead;
    };

    // The job of a waiting read; it receives exactly one value and then completes. Its handler
    // is taken by one atomic exchange, so delivery, Cancel and the queue's destruction complete
    // it at most once.
    class ReadJob final : public BaseJob, public ObjectConsumer<T> {
    public:
        ReadJob(Queue& queue, ObjectConsumer<T>& consumer, ActionHandler& handler)
            : Owner(queue.Shared), Target(consumer), Handler(&handler),
              ReadDescriber(queue.ReadDescriber) {}

        WorkDescription Describe() const override {
            return ReadDescriber ? ReadDescriber() : WorkDescription();
        }

        void Cancel() override {
            // A completed read has nothing left to cancel.
            if (!Handler.load(std::memory_order_acquire))
                return;
            bool taken = false;
            {
                Guard guard(Owner->Lock);
                if (Owner->PendingRead.get() == this) {
                    Owner->PendingRead.reset();
                    taken = true;
                }
            }
            if (taken) {
                CompleteWith(CanceledError::Get());
                return;
            }
            // A producer is delivering to this read (or it has finished).
            Canceled.store(1, std::memory_order_release);
        }

        // The job's own consumer side: delivers like the queue does, true when not delivered.
        bool Consume(const T& value) override {
            bool answer = true;
            return Deliver(value, answer) ? answer : true;
        }

        // Delivers one value; false (the value not taken) when the read was cancelled first.
        bool Deliver(const T& value, bool& answer) {
            if (Canceled.load(std::memory_order_acquire)) {
                CompleteWith(CanceledError::Get());
                return false;
            }
            answer = Target.Consume(value);
            if (Canceled.load(std::memory_order_acquire)) {
                CompleteWith(CanceledError::Get());
                answer = true;
            } else {
                CompleteWith(Common::Success);
            }
            return true;
        }

    private:
        void CompleteWith(const Common::Error& result) {
            if (ActionHandler* handler = Handler.exchange(nullptr, std::memory_order_acq_rel))
                handler->Completed(result);
        }

        std::atomic<uint64_t> Canceled{0};
        const std::shared_ptr<ReadState> Owner;
        ObjectConsumer<T>& Target;
        std::atomic<ActionHandler*> Handler;
        const Describer ReadDescriber;
    };

    const Describer ReadDescriber;
    bool Finished = false;  // guarded by Shared->Lock, like Items_
    const std::shared_ptr<ReadState> Shared;
    Items Items_;
};

}  // namespace Detail
}  // namespace Async
