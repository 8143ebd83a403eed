#pragma once
// The outermost office of a core's chain: a subscription whose options carry "Counter" becomes a
// live count. The inner offices report one counter object; this office passes it on and then
// counts the inner subscription's creations and deletions itself, reporting one change of the
// counter object after each read in which the number moved (at once on the read after one whose
// job was released early). Other requests pass through. The
// unit factory must outlive the office; the caller owns the counting subscription.
#include "dml/server/core/barrier_post_office.h"

namespace Dml::Server {

class CountingPostOffice : public DelegatingPostOffice {
public:
    CountingPostOffice(std::unique_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory);

    // Throws the POR element error when "Counter" lacks "CounterObjectTemplate".
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;

private:
    Por::Construction::UnitFactory& Factory;
};

}  // namespace Dml::Server
