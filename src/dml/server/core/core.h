#pragma once
// One core: an object server over one store. It owns the data gateway, the chain of post offices
// (counting, reentrant, reference resolution, join, server post office, views) and the object
// editor, and hands out disposable front ends that it disposes on Shutdown, together with the
// open subscriptions. Build, shut down and destroy a core on the calling thread, never on an
// async pool thread: Shutdown and the destructor block until the disposals have completed.
#include "dml/api/client_interfaces.h"
#include "dml/api/object_key.h"
#include "dml/server/core/core_config.h"
#include "dml/server/gateway/storage.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class ServerCore : public Common::NonCopyable {
public:
    virtual ~ServerCore() = default;
    // A new front end over the core's editor or chain, owned by the caller.
    virtual std::unique_ptr<ObjectRegistry> GetObjectRegistry() = 0;
    virtual std::unique_ptr<PostOffice> GetPostOffice() = 0;
    virtual void Shutdown() = 0;
};

// The pattern factory, the provider and the unit factory must outlive the core.
std::unique_ptr<ServerCore> CreateCoreImpl(const CoreConfig& config, PatternFactory& patterns,
                                           StorageProvider& provider,
                                           Por::Construction::UnitFactory& factory);

}  // namespace Dml
