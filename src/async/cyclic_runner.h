#pragma once
// A cyclic run action turns an action into a loop: performing it starts the inner action, and
// every time the inner action completes with success it is started again; the first failure (a
// cancellation included) ends the loop and reaches the client once. Cancel of the returned job
// ends the loop with 0xF90002. The holder of that job keeps it until the client has been
// completed. Cycles that complete at once run in a loop, so the stack does not grow with them.
#include "async/job.h"

#include <memory>

namespace Async {

// Takes ownership of the inner action.
std::unique_ptr<Action> CreateCyclicRunAction(std::unique_ptr<Action> inner);

}  // namespace Async
