#pragma once
// The post office of a core's chain that carries out join clauses: a pattern whose sub-unit
// carries "Join" or "JoinById" is answered by a first report over that clause, whose values
// (the "JoinPoint" units, or the key parts as foreign keys) become a "ValueIn" condition in
// place of the clause for the caller's own request. Requests without a clause pass through.
// The layer owns its inner office, keeps the factory by reference and no per-request state.
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <functional>
#include <memory>

namespace Dml {

inline constexpr uint32_t JoinFailed = 0x00FC001C;
inline constexpr uint32_t TooManyJoinClauses = 0x00FC001D;

class JoinLayer : public PostOffice {
public:
    // Takes the caller's inner office over.
    JoinLayer(std::unique_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory);

    // The caller's request with the view spec it should carry.
    using ForwardFunction =
        std::function<std::shared_ptr<Async::Job>(const ViewSpec&, Async::ActionHandler&)>;

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const ViewSpec& viewSpec,
                                          const std::shared_ptr<ReportReader>& reader,
                                          std::unique_ptr<Subscription>& subscription,
                                          Async::ActionHandler& handler) override;
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const ViewSpec& viewSpec,
                                       const std::shared_ptr<ReportReader>& reader,
                                       Async::ActionHandler& handler) override;

    // Forwards the view spec unchanged without a clause, joins over exactly one, and answers
    // 0x00FC001D through the handler for more than one.
    std::shared_ptr<Async::Job> CheckAndJoin(const ViewSpec& viewSpec,
                                             const ForwardFunction& forward,
                                             Async::ActionHandler& handler);

private:
    std::shared_ptr<Async::Job> PerformJoin(bool byId, const Common::String& clausePath,
                                            const ViewSpec& viewSpec,
                                            const ForwardFunction& forward,
                                            Async::ActionHandler& handler);

    std::unique_ptr<PostOffice> Inner;
    Por::Construction::UnitFactory& Factory;
};

}  // namespace Dml
