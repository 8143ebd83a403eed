/*
 * Puts each message through the pattern filter and buffers what remains by way of the
 * environment-preserving wrapper, from which the subscription reads.
 */
#include "dml/server/gateway/filtering_queue.h"

#include "common/trace.h"

namespace Dml {

Async::WorkDescription DescribeQueueJob() {
    return Async::WorkDescription(COMMON_LINE_TAG, u"DML data message queue pending read queue.");
}

bool Filter::Consume(const Message& message) {
    try {
        return Apply(message);
    } catch (const Common::Error& error) {
        Common::TraceError(3, error);
        return false;
    }
}

bool Filter::Apply(const Message& message) {
    Message kept;
    if (message.Before && Pattern.Matches(*message.Before))
        kept.Before = message.Before;
    if (message.After && Pattern.Matches(*message.After))
        kept.After = message.After;
    // An empty message must not go on: the presentation endpoint reports an assertion for one.
    if (!kept.Before && !kept.After)
        return false;
    return Next.Consume(kept);
}

// Members are initialized in declaration order, and Filtering binds to *Pattern and to Preserving,
// so it has to come last.
FilteringQueue::FilteringQueue(std::unique_ptr<ObjectPattern> pattern)
    : Pattern(std::move(pattern)),
      Buffer(&DescribeQueueJob),
      Preserving(Buffer),
      Filtering(*Pattern, Preserving) {}

void FilteringQueue::Create(std::unique_ptr<ObjectPattern> pattern,
                            std::shared_ptr<Async::ObjectConsumer<Message>>& consumer,
                            std::shared_ptr<Async::ObjectReader<Message>>& reader) {
    auto queue = std::make_shared<FilteringQueue>(std::move(pattern));
    // Copied first, since the move below empties queue.
    consumer = queue;
    reader = std::move(queue);
}

}  // namespace Dml
