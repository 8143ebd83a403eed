#pragma once
// The action hive's completion queue and the job a push waits with. The queue receives the
// result of every run of every hive record and keeps at most one value while no read waits: the
// first result, replaced by the first failure after it; a result that holds a cancellation
// counts as a success. WaitForEvents reads that queue and completes with success as soon as one
// result has arrived since the previous read (at once when one is already queued). It fails only
// when its read fails: another read is already waiting (0xF90001) or it was cancelled (0xF90002);
// a failure found at once is named by the job (0xF90004 around it). Results are pushed from the
// threads that end runs; the queue's own lock is the only lock.
#include "async/job.h"
#include "async/object_queue.h"
#include "common/error.h"

#include <memory>

namespace Async {
namespace ActionHive {

// A new, empty completion queue.
std::unique_ptr<ObjectQueue<Common::Error>> CreateCompletionQueue();

// Starts a wait-for-events job on the queue and answers it; the answer is never empty, also when
// the job has already completed. The job lives until its handler has been completed, so the
// caller may release the answer at once; the handler must live until then. A queue destroyed
// while the job waits cancels the job's read.
std::shared_ptr<Job> WaitForEvents(ObjectQueue<Common::Error>& queue, ActionHandler& handler);

}  // namespace ActionHive
}  // namespace Async
