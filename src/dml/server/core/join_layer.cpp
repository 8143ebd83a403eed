/*
 * Answers a request that carries a join clause with two queries run one after the other. Subscribe
 * and Report each wrap their inner call in a forward function and pass it to CheckAndJoin, which
 * forwards, refuses or calls PerformJoin. PerformJoin sends the clause as a report whose reader
 * feeds JoinRequest::Collect and whose handler is the JoinRequest itself; its Completed rewrites
 * the caller's pattern with the collected values and calls the forward function. What the two
 * queries share rides on the returned job, and the caller's handler is completed once, by the
 * second query or by the step that failed.
 */
#include "dml/server/core/join_layer.h"

#include "async/life_cycle_completion.h"
#include "dml/api/object_key.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_compare.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"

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

// Carries the code without a message text; the two catch blocks attach the underlying cause as a
// sub-error.
Common::Error JoinError(uint32_t code) {
    return Common::MakeTraceLevelError(code, static_cast<const char16_t*>(nullptr), 1,
                                       COMMON_LINE_TAG);
}

// Takes the clause trait off the unit at the path and puts the replacement on.
void ReplaceClauseTrait(Por::Construction::Unit& root, const Common::String& path,
                        const Por::Title& removed, const Por::Title& added,
                        const Por::View::Unit* value, Por::Construction::UnitFactory& factory) {
    // The path is resolved in the unit being edited, though it was collected from another one.
    // That works because callers pass a copy of the unit the path came from.
    Por::Construction::Unit& at = Por::Util::GetConstructionUnitAtPath(path, &root);
    Por::Util::RemoveTrait(at, removed);
    // A null value puts on a trait without content, as for AnyValue; ValueIn comes with its array
    // of values.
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
        : ById(byId), ClausePath(std::move(clausePath)), JoinPoints(std::move(joinPoints)),
          CallerSpec(std::move(callerSpec)), Forward(std::move(forward)), Handler(handler),
          Factory(factory) {}

    // Called for each object the first query reports. By id, every key part of the object adds one
    // foreign key view; otherwise the unit at each join point adds one value, unless an equal one
    // is already there.
    void Collect(const Por::View::Unit& object) {
        if (ById) {
            std::vector<Common::String> keys;
            Por::Util::CollectTraitPaths(object, PrimaryKeyTrait, keys, false);
            for (const auto& path : keys) {
                const Por::View::Unit& part = Por::Util::GetUnitAtPath(path, &object);
                Values.push_back(Por::Util::CopyUnit(MakeForeignKeyView(part), Factory));
            }
            return;
        }
        for (const auto& path : JoinPoints) {
            // Copied because the value is needed in Completed, after the reader's call has
            // returned.
            std::shared_ptr<const Por::View::Unit> value =
                Por::Util::CopyUnit(Por::Util::GetUnitAtPath(path, &object), Factory);
            // Seen compares the units through LessFunctor, not their addresses, so reported values
            // 5, 7, 5 leave 5, 7 in Values. The insert copies the pointer, which leaves value free
            // to be moved afterwards.
            if (Seen.insert(value).second)
                Values.push_back(std::move(value));
        }
    }

    // The first report has ended: every value has been collected.
    void Completed(const Common::Error& result) override {
        // A failed first query ends the request with its own error, and the second query is not
        // sent.
        if (!result.IsSuccess()) {
            Handler.Completed(result);
            return;
        }
        ViewSpec second;
        try {
            // Pattern is not null here, since a join starts only after a clause was found in it.
            // The edit goes to a copy because CallerSpec is const and shares its pattern.
            Por::Construction::UnitPtr pattern = Por::Util::CopyUnit(*CallerSpec.Pattern, Factory);
            // With nothing collected the array stays empty and the second query is still sent,
            // with a ValueIn over no values.
            Por::Unit values(Factory.CreateArray());
            for (const auto& value : Values)
                values.GetArrayValue().PushBack(*value);
            // With a Join clause at some path and collected values 5 and 7, the unit at that path
            // loses Join and gains ValueIn over the array of 5 and 7. The rest of the pattern
            // stays as the caller wrote it.
            ReplaceClauseTrait(*pattern, ClausePath, ById ? JoinByIdTrait : JoinTrait,
                               ValueInTrait, &values.GetUnit(), Factory);
            second = ViewSpec{std::shared_ptr<const Por::View::Unit>(std::move(pattern)),
                              CallerSpec.Options};
        } catch (const Common::Error& cause) {
            Common::Error error = JoinError(JoinFailed);
            error.SetSubError(cause);
            Handler.Completed(error);
            return;
        }
        // Forward is called before the lock is taken, so a completion that arrives during the call
        // does not run under Mutex.
        auto job = Forward(second, Handler);
        std::lock_guard<std::mutex> lock(Mutex);
        Second = std::move(job);
        SecondRunning = true;
    }

    // The job of the second query once it has started; null before.
    bool SecondStarted(std::shared_ptr<Async::Job>& job) {
        // The job and the flag are read under one lock, so they match even when Completed runs on
        // another thread.
        std::lock_guard<std::mutex> lock(Mutex);
        job = Second;
        return SecondRunning;
    }

private:
    const bool ById;
    const Common::String ClausePath;
    const std::vector<Common::String> JoinPoints;
    const ViewSpec CallerSpec;
    const JoinLayer::ForwardFunction Forward;
    // Held by reference: the caller's handler must stay valid until the second query has completed
    // it.
    Async::ActionHandler& Handler;
    Por::Construction::UnitFactory& Factory;
    std::set<std::shared_ptr<const Por::View::Unit>, Por::Util::LessFunctor> Seen;
    // Keeps the order of arrival, which Seen does not, and is what the ValueIn array is filled
    // from.
    std::vector<std::shared_ptr<const Por::View::Unit>> Values;
    std::mutex Mutex;
    std::shared_ptr<Async::Job> Second;
    // Set together with Second, so a started query is recognised even if its job is null.
    bool SecondRunning = false;
};

// Turns reported subjects into calls of a function. The using declaration keeps the base's other
// OnSubject overloads visible, which the override would otherwise hide.
class ReportReaderAdapter final : public ReportReader {
public:
    using ReportReader::OnSubject;
    explicit ReportReaderAdapter(std::function<void(const Por::View::Unit&)> fn)
        : Fn(std::move(fn)) {}
    void OnSubject(const Por::View::Unit& object) override { Fn(object); }

private:
    std::function<void(const Por::View::Unit&)> Fn;
};

// Owns what the first query refers to by reference or raw pointer. Members are destroyed in
// reverse, so the first job is let go before the reader and the request it reports to.
struct JoinState {
    std::shared_ptr<JoinRequest> Request;
    std::shared_ptr<ReportReader> Reader;
    std::shared_ptr<Async::Job> First;
};

}  // namespace

JoinLayer::JoinLayer(std::unique_ptr<PostOffice> inner, Por::Construction::UnitFactory& factory)
    : Inner(std::move(inner)), Factory(factory) {}

std::shared_ptr<Async::Job> JoinLayer::Subscribe(const Core::EntryPoint& entryPoint,
                                                 const ViewSpec& viewSpec,
                                                 const std::shared_ptr<ReportReader>& reader,
                                                 std::unique_ptr<Subscription>& subscription,
                                                 Async::ActionHandler& handler) {
    PostOffice* inner = Inner.get();
    std::unique_ptr<Subscription>* slot = &subscription;
    // May run after Subscribe has returned, when the first query completes. The entry point and
    // reader are therefore captured by value, while the subscription slot and the inner office are
    // plain pointers that must still be valid then.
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
    PostOffice* inner = Inner.get();
    // Serves callers' reports as well as the first query of a join, whose handler is then a
    // JoinRequest.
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
        // Taken between the two collections to tell the kinds apart: a single Join gives one path
        // and a count of 0, a single JoinById one path and a count of 1.
        byIdCount = paths.size();
        Por::Util::CollectTraitPaths(*viewSpec.Pattern, JoinTrait, paths, false);
    }
    if (paths.empty())
        return forward(viewSpec, handler);
    // Both kinds count together, so one Join and one JoinById are refused as well.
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
        // The clause itself becomes the first query's pattern, copied so that the join points can
        // be replaced without touching the caller's spec.
        Por::Construction::UnitPtr firstPattern = Por::Util::CopyUnit(clause, Factory);
        std::vector<Common::String> joinPoints;
        if (!byId) {
            // The paths are read from the untouched clause and used twice: here to swap each
            // JoinPoint for AnyValue in the copy, later by Collect to find the values in the
            // reported objects.
            Por::Util::CollectTraitPaths(clause, JoinPointTrait, joinPoints, false);
            for (const auto& point : joinPoints)
                ReplaceClauseTrait(*firstPattern, point, JoinPointTrait, AnyValueTrait, nullptr,
                                   Factory);
        }
        firstSpec = ViewSpec{std::shared_ptr<const Por::View::Unit>(std::move(firstPattern)),
                             viewSpec.Options};
        // Takes its own copy of the view spec, as the caller's may be gone when the second query
        // is built. joinPoints is moved only after the loop above has used it.
        state->Request = std::make_shared<JoinRequest>(byId, clausePath, std::move(joinPoints),
                                                       viewSpec, forward, handler, Factory);
        // The reader's raw pointer holds because the JoinState owns both the request and the
        // reader.
        JoinRequest* request = state->Request.get();
        state->Reader = std::make_shared<ReportReaderAdapter>(
            [request](const Por::View::Unit& object) { request->Collect(object); });
    } catch (const Common::Error& cause) {
        // Nothing has been sent yet, so the failure goes straight to the caller's handler as
        // JoinFailed with its cause.
        Common::Error error = JoinError(JoinFailed);
        error.SetSubError(cause);
        return Async::ReportCompletion(error, handler);
    }
    // The first query passes this layer again, so a clause inside it is joined in turn.
    state->First = Report(Core::EntryPoint(COMMON_LINE_TAG), firstSpec, state->Reader,
                          *state->Request);
    std::shared_ptr<Async::Job> second;
    // If the first query completed inside Report, the second may already be running, and its job
    // is the one to return. Otherwise the first job is returned and a later second one is kept by
    // the request. Either way the state is bound to the returned job and lives as long as it does.
    if (state->Request->SecondStarted(second))
        return Async::Detail::BindLifeCycle(second, state);
    return Async::Detail::BindLifeCycle(state->First, state);
}

}  // namespace Dml
