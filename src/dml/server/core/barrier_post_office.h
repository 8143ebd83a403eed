#pragma once
// Post-office decorators of the server. DelegatingPostOffice forwards both requests to the inner
// office it owns. BarrierPostOffice caps how many objects a subscription hands its client per
// report or read when the options carry "Dml::DataStreamLimit": the surplus is copied with the
// given unit factory (which must outlive the office) and handed out by the following reads.
// Decorators keep no per-request state; a stream barrier belongs to the caller's subscription slot.
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml::Server {

class DelegatingPostOffice : public PostOffice {
public:
    explicit DelegatingPostOffice(std::shared_ptr<PostOffice> inner);

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

protected:
    PostOffice& Target() const { return *TargetOffice; }

private:
    std::shared_ptr<PostOffice> Inner;
    PostOffice* TargetOffice;
};

class BarrierPostOffice : public DelegatingPostOffice {
public:
    BarrierPostOffice(std::shared_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory);

    // With a limit the slot receives the stream barrier before the inner office is called.
    // Throws the POR type-mismatch error when the limit is not an unsigned 32-bit scalar.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;

private:
    Por::Construction::UnitFactory& Factory;
};

// Reads "Dml::DataStreamLimit" from directly under the options root; false when there are no
// options or no such property. Throws the POR type-mismatch error for a value of another kind.
bool GetDataStreamLimit(const ViewSpec& viewSpec, uint32_t& limit);

}  // namespace Dml::Server
