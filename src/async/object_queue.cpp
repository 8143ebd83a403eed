/*
 * Makes the error for a rejected concurrent read, outside the queue template.
 */
#include "async/object_queue.h"

namespace Async {

Common::Error MakeConcurrentReadError() {
    return InvalidResultError::Make(COMMON_LINE_TAG);
}

}  // namespace Async
