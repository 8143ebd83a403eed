#include "dml/server/core/join_layer.h"

#include "async/life_cycle_completion.h"
#include "dml/api/object_key.h"
#include "por/mutable_unit.h"
#include "por/property_trait_utils.h"
#include "por/unit_compare.h"
#include "por/unit_copy.h"
#include "por/unit_path.h"

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace Dml {

namespace {

const Por::Title JoinTrait("Join");
const Por::Title JoinByIdTrait("JoinById");
const Por::Title JoinPointTrait("JoinPoint");
const Por::Title AnyValueTrait("AnyValue");
const Por::Title ValueInTrait("ValueIn");
const Por::Title PrimaryKeyTrait("PrimaryKey");

Common::Error JoinError(uint32_t code) {
    return Common::MakeTraceLevelError(code, static_cast<const char16_t*>(nullptr), 1,
                                       COMMON_LINE_TAG);
}

// Takes the clause trait off the unit at the path and puts the replacement on.
void ReplaceClauseTrait(Por::Construction::Unit& root, const Common::String& path,
                        const Por::Title& removed, const Por::Title& added,
                        const Por::View::Unit* value, Por::Construction::UnitFactory& factory) {
    Por::Construction::Unit& at = Por::Util::GetConstructionUnitAtPath(path, &root);
    Por::Util::RemoveTrait(at, removed);
    if (value)
        Por::Util::AddTrait(at, added, *value, factory);
    else
        Por::Util::AddNilTrait(at, added, factory);
}

// One join: collects the first report's values, then sends the caller's request with them.
class JoinRequest final : public Async::ActionHandler {
public:
    JoinRequest(bool byId, Common::String clausePath, std::vector<Common::String> joinPoints,
                ViewSpec callerSpec, JoinLayer::ForwardFunction forward,
                Async::ActionHandler& handler, Por::Construction::UnitFactory& factory)
        : m_byId(byId), m_clausePath(std::move(clausePath)), m_joinPoints(std::move(joinPoints)),
          m_callerSpec(std::move(callerSpec)), m_forward(std::move(forward)), m_handler(handler),
          m_factory(factory) {}

    void Collect(const Por::View::Unit& object) {
        if (m_byId) {
            std::vector<Common::String> keys;
            Por::Util::CollectTraitPaths(object, PrimaryKeyTrait, keys, false);
            for (const auto& path : keys) {
                const Por::View::Unit& part = Por::Util::GetUnitAtPath(path, &object);
                m_values.push_back(Por::Util::CopyUnit(MakeForeignKeyView(part), m_factory));
            }
            return;
        }
        for (const auto& path : m_joinPoints) {
            std::shared_ptr<const Por::View::Unit> value =
                Por::Util::CopyUnit(Por::Util::GetUnitAtPath(path, &object), m_factory);
            if (m_seen.insert(value).second)
                m_values.push_back(std::move(value));
        }
    }

    // The first report has ended: every value has been collected.
    void Completed(const Common::Error& result) override {
        if (!result.IsSuccess()) {
            m_handler.Completed(result);
            return;
        }
        ViewSpec second;
        try {
            Por::Construction::UnitPtr pattern = Por::Util::CopyUnit(*m_callerSpec.Pattern, m_factory);
            Por::Unit values(m_factory.CreateArray());
            for (const auto& value : m_values)
                values.GetArrayValue().PushBack(*value);
            ReplaceClauseTrait(*pattern, m_clausePath, m_byId ? JoinByIdTrait : JoinTrait,
                               ValueInTrait, &values.GetUnit(), m_factory);
            second = ViewSpec{std::shared_ptr<const Por::View::Unit>(std::move(pattern)),
                              m_callerSpec.Options};
        } catch (const Common::Error& cause) {
            Common::Error error = JoinError(JoinFailed);
            error.SetSubError(cause);
            m_handler.Completed(error);
            return;
        }
        auto job = m_forward(second, m_handler);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_second = std::move(job);
        m_secondStarted = true;
    }

    // The job of the second query once it has started; null before.
    bool SecondStarted(std::shared_ptr<Async::Job>& job) {
        std::lock_guard<std::mutex> lock(m_mutex);
        job = m_second;
        return m_secondStarted;
    }

private:
    const bool m_byId;
    const Common::String m_clausePath;
    const std::vector<Common::String> m_joinPoints;
    const ViewSpec m_callerSpec;
    const JoinLayer::ForwardFunction m_forward;
    Async::ActionHandler& m_handler;
    Por::Construction::UnitFactory& m_factory;
    std::set<std::shared_ptr<const Por::View::Unit>, Por::Util::LessFunctor> m_seen;
    std::vector<std::shared_ptr<const Por::View::Unit>> m_values;
    std::mutex m_mutex;
    std::shared_ptr<Async::Job> m_second;
    bool m_secondStarted = false;
};

class ReportReaderAdapter final : public ReportReader {
public:
    using ReportReader::OnSubject;
    explicit ReportReaderAdapter(std::function<void(const Por::View::Unit&)> fn)
        : m_fn(std::move(fn)) {}
    void OnSubject(const Por::View::Unit& object) override { m_fn(object); }

private:
    std::function<void(const Por::View::Unit&)> m_fn;
};

struct JoinState {
    std::shared_ptr<JoinRequest> Request;
    std::shared_ptr<ReportReader> Reader;
    std::shared_ptr<Async::Job> First;
};

}  // namespace

JoinLayer::JoinLayer(std::unique_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory)
    : m_inner(std::move(inner)), m_factory(factory) {}

std::shared_ptr<Async::Job> JoinLayer::Subscribe(const Core::EntryPoint& entryPoint,
                                                 const ViewSpec& viewSpec,
                                                 const std::shared_ptr<ReportReader>& reader,
                                                 std::unique_ptr<Subscription>& subscription,
                                                 Async::ActionHandler& handler) {
    PostOffice* inner = m_inner.get();
    std::unique_ptr<Subscription>* slot = &subscription;
    ForwardFunction forward = [inner, entryPoint, reader, slot](const ViewSpec& spec,
                                                                Async::ActionHandler& h) {
        return inner->Subscribe(entryPoint, spec, reader, *slot, h);
    };
    return CheckAndJoin(viewSpec, forward, handler);
}

std::shared_ptr<Async::Job> JoinLayer::Report(const Core::EntryPoint& entryPoint,
                                              const ViewSpec& viewSpec,
                                              const std::shared_ptr<ReportReader>& reader,
                                              Async::ActionHandler& handler) {
    PostOffice* inner = m_inner.get();
    ForwardFunction forward = [inner, entryPoint, reader](const ViewSpec& spec,
                                                          Async::ActionHandler& h) {
        return inner->Report(entryPoint, spec, reader, h);
    };
    return CheckAndJoin(viewSpec, forward, handler);
}

std::shared_ptr<Async::Job> JoinLayer::CheckAndJoin(const ViewSpec& viewSpec,
                                                    const ForwardFunction& forward,
                                                    Async::ActionHandler& handler) {
    std::vector<Common::String> paths;
    size_t byIdCount = 0;
    if (viewSpec.Pattern) {
        Por::Util::CollectTraitPaths(*viewSpec.Pattern, JoinByIdTrait, paths, false);
        byIdCount = paths.size();
        Por::Util::CollectTraitPaths(*viewSpec.Pattern, JoinTrait, paths, false);
    }
    if (paths.empty())
        return forward(viewSpec, handler);
    if (paths.size() > 1)
        return Async::ReportCompletion(JoinError(TooManyJoinClauses), handler);
    return PerformJoin(byIdCount == 1, paths.front(), viewSpec, forward, handler);
}

std::shared_ptr<Async::Job> JoinLayer::PerformJoin(bool byId, const Common::String& clausePath,
                                                   const ViewSpec& viewSpec,
                                                   const ForwardFunction& forward,
                                                   Async::ActionHandler& handler) {
    auto state = std::make_shared<JoinState>();
    ViewSpec firstSpec;
    try {
        const Por::View::Unit& clause = Por::Util::GetUniqueTraitByName(
            Por::Util::GetUnitAtPath(clausePath, viewSpec.Pattern.get()),
            byId ? JoinByIdTrait : JoinTrait);
        Por::Construction::UnitPtr firstPattern = Por::Util::CopyUnit(clause, m_factory);
        std::vector<Common::String> joinPoints;
        if (!byId) {
            Por::Util::CollectTraitPaths(clause, JoinPointTrait, joinPoints, false);
            for (const auto& point : joinPoints)
                ReplaceClauseTrait(*firstPattern, point, JoinPointTrait, AnyValueTrait, nullptr,
                                   m_factory);
        }
        firstSpec = ViewSpec{std::shared_ptr<const Por::View::Unit>(std::move(firstPattern)),
                             viewSpec.Options};
        state->Request = std::make_shared<JoinRequest>(byId, clausePath, std::move(joinPoints),
                                                       viewSpec, forward, handler, m_factory);
        JoinRequest* request = state->Request.get();
        state->Reader = std::make_shared<ReportReaderAdapter>(
            [request](const Por::View::Unit& object) { request->Collect(object); });
    } catch (const Common::Error& cause) {
        Common::Error error = JoinError(JoinFailed);
        error.SetSubError(cause);
        return Async::ReportCompletion(error, handler);
    }
    // The first query passes this layer again, so a clause inside it is joined in turn.
    state->First = Report(Core::EntryPoint(COMMON_LINE_TAG), firstSpec, state->Reader,
                          *state->Request);
    std::shared_ptr<Async::Job> second;
    if (state->Request->SecondStarted(second))
        return Async::Detail::BindLifeCycle(second, state);
    return Async::Detail::BindLifeCycle(state->First, state);
}

}  // namespace Dml
