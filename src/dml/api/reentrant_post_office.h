#pragma once
// Dml::ReentrantPostOffice decorates the post office it owns. A request whose options set
// "ReentrantNotifications" gets copies of the delivered objects, and later the notifications of
// its subscription, on threads of the execution service's pool: one at a time, in delivery
// order, never inside the inner office's own call, so its reader may call back into the object
// server. Every other request goes to the inner office unchanged. The unit factory and execution
// service are borrowed and outlive the decorator. Keeps no state between requests; callable from
// any thread. The caller of a reentrant request keeps the returned job, its reader and its
// subscription slot until its handler has been completed. A read of a reentrant subscription may
// be let go of at any moment: it lives until its deliveries have ended, and its reader and handler
// are reached until it completes.
#include "async/execution_service.h"
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class ReentrantPostOffice final : public PostOffice {
public:
    ReentrantPostOffice(std::unique_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory,
                        Async::ExecutionService& executor);

    // A reentrant Subscribe leaves in the slot, by the time the handler is completed, a
    // subscription whose ReadNews delivers the same way; it holds no subscription when the inner
    // office left the slot empty (its ReadNews then fails with 0x00AC0003 "Pointer is null.").
    // An option "ReentrantNotifications" that is no Boolean throws the type mismatch from both
    // operations before anything starts.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

private:
    const std::unique_ptr<PostOffice> Inner;
    Por::Construction::UnitFactory& Factory;
    Async::ExecutionService& Executor;
};

}  // namespace Dml
