#pragma once
// Async::Gateway orders access to a shared resource through passages granted asynchronously:
// any number of shared passages at a time, or one exclusive passage. A request names a flag
// holder and a handler; when the passage is granted, a Gateway::Flag is put into the holder and
// the handler completed with success (a cancelled waiting request gets 0xF90002 instead). The
// passage is held until the flag is released or destroyed. Waiting requests are served strictly
// first in, first out; a new shared request never overtakes a queued exclusive one. The caller
// keeps the holder and the handler alive until the handler has been completed. Any thread may
// request, release and cancel; handlers run outside the gateway's lock, and grants that follow
// releases made inside a granted handler are looped rather than nested.
#include "async/job.h"
#include "common/non_copyable.h"

#include <memory>

namespace Async {

namespace Detail {
class GatewayLogic;
}

class Gateway : public Common::NonCopyable {
public:
    class Flag : public Common::NonCopyable {
    public:
        // Releases the passage if it is still held.
        virtual ~Flag() = default;
        // Gives the passage back; nothing when it is no longer held.
        virtual void Release() = 0;
    };
    using FlagHolder = std::unique_ptr<Flag>;

    // An open gateway.
    Gateway();
    // A gateway that starts exclusively held by a flag put into the holder (a flag the holder
    // had before is destroyed, and so released).
    explicit Gateway(FlagHolder& holder);
    // Drops the gateway's reference only: waiting requests and held flags keep the logic alive.
    ~Gateway();

    // Both answer the request as the job, also when it was granted before the call returned.
    std::shared_ptr<Job> GetExclusivePassage(FlagHolder& holder, ActionHandler& handler);
    std::shared_ptr<Job> GetSharedPassage(FlagHolder& holder, ActionHandler& handler);

private:
    std::shared_ptr<Detail::GatewayLogic> Logic;
};

}  // namespace Async
