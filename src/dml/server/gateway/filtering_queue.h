#pragma once
// The news buffer of one subscription. Dml::Filter keeps the units of a message that match the
// subscription's pattern and passes on what is left; Dml::FilteringQueue chains a filter, an
// environment-preserving wrapper and a queue with at most one waiting read. The dispatcher's
// thread calls Consume; the subscription reads on its own thread, and its completion handler runs
// in the environment of the thread that called Read. The queue owns its pattern.
#include "async/environment_preserving_queue.h"
#include "async/object_queue.h"
#include "dml/api/object_key.h"
#include "dml/api/view_spec.h"

#include <memory>

namespace Dml {

// Describes a subscription's waiting read: "DML data message queue pending read queue."
Async::WorkDescription DescribeQueueJob();

// Passes on the matching part of each message: the unit before and the unit after are tested on
// their own, so a change that leaves the pattern arrives as a deletion and one that enters it as
// a creation. A pattern that throws a Common::Error loses that one message (traced at level 3).
class Filter final : public Async::ObjectConsumer<Message> {
public:
    Filter(const ObjectPattern& pattern, Async::ObjectConsumer<Message>& next)
        : Pattern(pattern), Next(next) {}

    bool Consume(const Message& message) override;

private:
    bool Apply(const Message& message);

    const ObjectPattern& Pattern;
    Async::ObjectConsumer<Message>& Next;
};

class FilteringQueue final : public Async::ObjectQueue<Message> {
public:
    explicit FilteringQueue(std::unique_ptr<ObjectPattern> pattern);

    bool Consume(const Message& message) override { return Filtering.Consume(message); }
    std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Message>& consumer,
                                     Async::ActionHandler& handler) override {
        return Preserving.Read(consumer, handler);
    }

    // A filtering queue shared by its two sides, both handles owning it; what the out-parameters
    // held before is released.
    static void Create(std::unique_ptr<ObjectPattern> pattern,
                       std::shared_ptr<Async::ObjectConsumer<Message>>& consumer,
                       std::shared_ptr<Async::ObjectReader<Message>>& reader);

private:
    // Declared first so it is destroyed last, after the queue that a waiting read refers to.
    const std::unique_ptr<ObjectPattern> Pattern;
    Async::Detail::Queue<Message> Buffer;
    Async::EnvironmentPreservingQueue<Message> Preserving;
    Filter Filtering;
};

}  // namespace Dml
