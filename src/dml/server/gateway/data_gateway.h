#pragma once
// Each core's one door to its storage. Writes run as gateway jobs under the core's exclusive
// passage and publish their committed changes through the core's message dispatcher; a view's
// content is set up by a job that takes the view's passage, reads its snapshot and registers its
// dynamic reader before the passage is released, so no write commits in between. Every
// operation returns at once with its job; results reach the handlers on whichever thread
// completes them. The gateway owns the dispatcher and the storage.
#include "async/job.h"
#include "dml/api/object_key.h"
#include "dml/server/core/core_config.h"
#include "dml/server/gateway/data_view.h"
#include "dml/server/gateway/message_dispatcher.h"
#include "dml/server/gateway/storage.h"

#include <memory>

namespace Dml {

class DataGateway : public Common::NonCopyable {
public:
    virtual ~DataGateway() = default;
    virtual std::shared_ptr<Async::Job> SetViewContent(std::unique_ptr<DataView> view,
                                                       const ViewSpec& viewSpec,
                                                       Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> Register(const Por::Unit& object,
                                                 Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> Update(const Por::ConstUnit& key, const Por::Unit& update,
                                               Async::ActionHandler& handler) = 0;
    virtual std::shared_ptr<Async::Job> Unregister(const Por::ConstUnit& key,
                                                   Async::ActionHandler& handler) = 0;
    // Stops the dispatcher (what is queued is dropped); writes and views keep working.
    virtual void Shutdown() = 0;
};

namespace DataGatewayImpl {

// The factories are borrowed for the gateway's life; the provider for the construction only.
std::unique_ptr<DataGateway> CreateDatasetManager(PatternFactory& patterns,
                                                  Por::Construction::UnitFactory& factory,
                                                  StorageProvider& provider,
                                                  const CoreConfig& config);

}  // namespace DataGatewayImpl
}  // namespace Dml
