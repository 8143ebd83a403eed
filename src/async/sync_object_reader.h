#pragma once
// Async::SyncObjectReader hands a finished sequence of values to a consumer in the caller's
// thread: Read calls the consumer's Consume for each value in order and stops after the first
// call that answers true or when the values are exhausted. Reading changes nothing, so a reader
// may be read again. The thread contract is the implementation's.
#include "async/object_queue.h"

namespace Async {

template <typename T>
class SyncObjectReader : public Common::NonCopyable {
public:
    virtual ~SyncObjectReader() = default;
    virtual void Read(ObjectConsumer<T>& consumer) = 0;
};

}  // namespace Async
