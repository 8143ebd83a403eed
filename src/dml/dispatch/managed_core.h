#pragma once
// Dml::ManagedCore: what a dispatcher keeps for each registered core: the core's two front ends
// (reads through its post office, writes through its object registry) and its shut-down. Held
// by shared pointer from the dispatcher's core records; the front ends stay valid as long as the
// managed core lives, also after Shutdown (requests then fail through them), and may be used
// from any thread.
#include "common/non_copyable.h"
#include "dml/api/client_interfaces.h"

namespace Dml {

class ManagedCore : public Common::NonCopyable {
public:
    virtual ~ManagedCore() = default;
    virtual PostOffice& GetPostOffice() = 0;
    virtual ObjectRegistry& GetObjectRegistry() = 0;
    // Shuts the core down once; a second call does nothing.
    virtual void Shutdown() = 0;
};

}  // namespace Dml
