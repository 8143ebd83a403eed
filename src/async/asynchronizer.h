#pragma once
// Asynchronizers turn a reader that produces actions into one job that performs them. The
// reader's Read is the job's first step; every action it hands to the job's consumer side is
// started at once under a lazy barrier, through a FIFO semaphore of one slot, so consumed actions
// run one at a time in the order consumed. When reading has ended the job waits for every
// consumed action; its result is the first failure (of the reader, of a dispatch or of a
// consumed action) or success. A failure while reading cancels the consumed actions still
// running and waits for them. Consume is called by one reader at a time (as a rule inside Read);
// consumed actions may complete in any thread.
#include "async/job.h"
#include "common/error.h"
#include "common/non_copyable.h"

#include <memory>

namespace Async {

class ActionConsumer : public Common::NonCopyable {
public:
    virtual ~ActionConsumer() = default;
    // Takes the action (the pointer is left empty). A failure tells the reader to stop.
    virtual Common::Error Consume(std::unique_ptr<Action>& action) = 0;
};

class ActionReader : public Common::NonCopyable {
public:
    virtual ~ActionReader() = default;
    // Hands every action it produces to the consumer; completes the handler when reading ends.
    virtual std::shared_ptr<Job> Read(ActionConsumer& consumer, ActionHandler& handler) = 0;
};

// Starts reading with the reader (owned by the job from now on) and answers the job.
std::shared_ptr<Job> StartSequenceAsynchronizer(std::unique_ptr<ActionReader> reader,
                                                ActionHandler& client);

}  // namespace Async
