#pragma once
// The or-job performs two actions side by side and reports the result of the one that completes
// first. The first completion cancels both; the client is completed once the second one has
// completed too, so nothing of the pair still runs when the client hears the result. Either
// completion may arrive in any thread; one process-wide lock orders them and is held only for the
// test-and-set of the first result.
#include "async/job.h"

#include <memory>

namespace Async::Detail {

// Performs first, then second, both with the or-job as handler. Either may complete inside its
// Perform; the client may be completed before this returns.
std::shared_ptr<Job> StartOrJob(Action& first, Action& second, ActionHandler& client);

}  // namespace Async::Detail
