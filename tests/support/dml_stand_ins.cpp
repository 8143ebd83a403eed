/*
 * Serves reports and changes on units from a map in memory. An operation passes from its public
 * method to Run, which picks the thread, then through Guarded, which wraps failures, to its Do
 * method, which calls Enter to record the call and collect an injected failure before it touches
 * the map. The mutex Guard covers the objects, the records, the pending failures and the two
 * switches. It is not recursive, so Get, Recording and Enter must be called without holding it.
 */
#include "support/dml_stand_ins.h"

#include "async/action_adaptor.h"
#include "async/execution_service.h"
#include "async/service.h"
#include "common/format.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "por/diff/merge.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/unit/view_decorator.h"

#include <algorithm>
#include <utility>

namespace TestSupport {

namespace {

Por::Construction::UnitFactory& StandInFactory() { return *Por::GetDefaultUnitFactory(); }

std::shared_ptr<const Por::View::Unit> Copy(const Por::View::Unit& unit) {
    return std::shared_ptr<const Por::View::Unit>(Por::Util::CopyUnit(unit, StandInFactory()));
}

// The stand-in's own failure around the cause, as the layers of a real server add theirs.
Common::Error Outer(const char* operation, const Common::Error& cause) {
    // The cause becomes the sub-error; a successful cause adds none, which Subscribe uses to fail
    // without a deeper reason.
    Common::Error error = Common::MakeTraceLevelError(
        StandInFailureCode,
        Common::FormatPlaceholders(Common::String(u"Stand-in object store: '{0}' failed."),
                                   Common::FromUtf8(operation)),
        1, COMMON_LINE_TAG);
    if (!cause.IsSuccess())
        error.SetSubError(cause);
    return error;
}

// Runs the body; a Common::Error it raises becomes the operation's failure.
template <typename Body>
Common::Error Guarded(const char* operation, Body body) {
    // The body may return an error or raise one, and the caller sees the same wrapped failure
    // either way. Success passes through unchanged.
    try {
        const Common::Error result = body();
        return result.IsSuccess() ? result : Outer(operation, result);
    } catch (const Common::Error& raised) {
        return Outer(operation, raised);
    }
}

}  // namespace

std::string CompletionName(Completion mode) {
    return mode == Completion::InCall ? "InCall" : "OnPool";
}

ObjectStoreStandIn::ObjectStoreStandIn(Completion mode) : Mode(mode) {}

ObjectStoreStandIn::~ObjectStoreStandIn() = default;

void ObjectStoreStandIn::Put(const Por::View::Unit& object) {
    // Identity and copy are made before the lock is taken, which keeps the lock short and leaves
    // the map untouched if either raises.
    const Common::Guid identity = Dml::ComputeObjectKeyGuid(Por::ConstUnit(object));
    std::shared_ptr<const Por::View::Unit> copy = Copy(object);
    std::lock_guard<std::mutex> lock(Guard);
    auto found = Objects.find(identity);
    // A replaced object keeps its Sequence and so its place in reports: after putting A, B and A
    // again, the order is still A, B.
    if (found != Objects.end())
        found->second.Object = std::move(copy);
    else
        Objects.emplace(identity, Entry{NextSequence++, std::move(copy)});
}

std::shared_ptr<const Por::View::Unit> ObjectStoreStandIn::Get(const Common::Guid& identity) const {
    std::lock_guard<std::mutex> lock(Guard);
    // The shared pointer keeps the object alive for the caller even if it is replaced or removed
    // right afterwards.
    auto found = Objects.find(identity);
    return found == Objects.end() ? nullptr : found->second.Object;
}

std::shared_ptr<const Por::View::Unit> ObjectStoreStandIn::GetLike(
    const Por::View::Unit& object) const {
    return Get(Dml::ComputeObjectKeyGuid(Por::ConstUnit(object)));
}

size_t ObjectStoreStandIn::Size() const {
    std::lock_guard<std::mutex> lock(Guard);
    return Objects.size();
}

std::vector<ObjectStoreStandIn::Call> ObjectStoreStandIn::Calls() const {
    std::lock_guard<std::mutex> lock(Guard);
    // Answers a copy, so a test can walk through it while pool threads record more calls.
    return Recorded;
}

size_t ObjectStoreStandIn::CountCalls(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(Guard);
    // Calls that failed count too, since Enter records before anything can go wrong in the map.
    // Calls made while recording was off are missing.
    return static_cast<size_t>(std::count_if(Recorded.begin(), Recorded.end(),
                                             [&](const Call& c) { return c.Operation == operation; }));
}

void ObjectStoreStandIn::ClearCalls() {
    std::lock_guard<std::mutex> lock(Guard);
    Recorded.clear();
}

void ObjectStoreStandIn::FailNext(const std::string& operation, const Common::Error& failure) {
    std::lock_guard<std::mutex> lock(Guard);
    // Holds one failure per operation, so a second one set before the call replaces the first. The
    // name must be the recorded one: RegisterUnit runs as "Register", for example.
    Failures[operation] = failure;
}

void ObjectStoreStandIn::AnswerCounts(bool answer) {
    std::lock_guard<std::mutex> lock(Guard);
    CountsAnswered = answer;
}

void ObjectStoreStandIn::RecordCalls(bool record) {
    std::lock_guard<std::mutex> lock(Guard);
    CallsRecorded = record;
}

// Lets DoUpdate and DoUnregister skip deep copies that Enter would drop.
bool ObjectStoreStandIn::Recording() const {
    std::lock_guard<std::mutex> lock(Guard);
    return CallsRecorded;
}

template <typename Work>
std::shared_ptr<Async::Job> ObjectStoreStandIn::Run(Work work, Async::ActionHandler& handler) {
    // Nothing of the stand-in is touched once the handler has been called: the caller may
    // destroy it as soon as the completion has arrived.
    if (Mode == Completion::InCall)
        return Async::ReportCompletion(work(), handler);
    // The work moves into the scheduled action, because this function may have returned before a
    // pool thread runs it.
    auto perform = [work = std::move(work)](Async::ActionHandler& poolHandler) mutable {
        return Async::ReportCompletion(work(), poolHandler);
    };
    return Async::GetService()->GetExecutionService()->Schedule(
        std::make_unique<Async::Detail::ActionAdaptor<decltype(perform)>>(std::move(perform)),
        handler);
}

Common::Error ObjectStoreStandIn::Enter(Call call) {
    std::lock_guard<std::mutex> lock(Guard);
    // Copied first, because the call may be moved away below while the name is still needed for
    // the lookup.
    const std::string operation = call.Operation;
    if (CallsRecorded)
        Recorded.push_back(std::move(call));
    auto failure = Failures.find(operation);
    if (failure == Failures.end())
        return Common::Success;
    Common::Error injected = failure->second;
    // Removed on use, so the failure hits one call and the next one runs normally.
    Failures.erase(failure);
    return injected;
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::Subscribe(const Core::EntryPoint&,
                                                          const Dml::ViewSpec&,
                                                          const std::shared_ptr<Dml::ReportReader>&,
                                                          std::unique_ptr<Dml::Subscription>&,
                                                          Async::ActionHandler& handler) {
    // Fails in both modes and completes inside the call. It passes by Enter, so it is neither
    // recorded nor affected by FailNext.
    return Async::ReportCompletion(Outer("Subscribe", Common::Success), handler);
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::Report(
    const Core::EntryPoint&, const Dml::ViewSpec& viewSpec,
    const std::shared_ptr<Dml::ReportReader>& reader, Async::ActionHandler& handler) {
    // The view spec and the reader pointer are captured by value, so they last until a pool thread
    // has run the report.
    return Run(
        [this, viewSpec, reader] {
            return Guarded("Report", [&] { return DoReport(viewSpec, *reader); });
        },
        handler);
}

Common::Error ObjectStoreStandIn::DoReport(const Dml::ViewSpec& viewSpec,
                                           Dml::ReportReader& reader) {
    Call call;
    call.Operation = "Report";
    call.Spec = viewSpec;
    if (Common::Error injected = Enter(std::move(call)); !injected.IsSuccess())
        return injected;
    // Checked after Enter, so a report without a pattern is still recorded and an injected failure
    // takes precedence.
    if (!viewSpec.Pattern)
        return Dml::MakeNullPointerError(COMMON_LINE_TAG);

    std::vector<std::shared_ptr<const Por::View::Unit>> matches;
    // The ObjectID trait only marks the kind of request. It is left out of the unit from which the
    // identity is computed, and the lookup gives one match at most.
    if (Por::Util::HasTrait(*viewSpec.Pattern, Dml::KeyNames::ObjectID)) {
        const Por::View::ExcludeTraitUnit key(*viewSpec.Pattern, Dml::KeyNames::ObjectID);
        if (std::shared_ptr<const Por::View::Unit> found = Get(Dml::ComputeKeyGuid(key)))
            matches.push_back(std::move(found));
    } else {
        // Copying the entries copies only shared pointers, so the lock is held briefly and the
        // matching runs without it.
        std::vector<Entry> snapshot;
        {
            std::lock_guard<std::mutex> lock(Guard);
            for (const auto& [identity, entry] : Objects)
                snapshot.push_back(entry);
        }
        // The map is ordered by identity, so the order of first storing has to be restored through
        // Sequence.
        std::sort(snapshot.begin(), snapshot.end(),
                  [](const Entry& a, const Entry& b) { return a.Sequence < b.Sequence; });
        const std::unique_ptr<Dml::ObjectPattern> pattern =
            Dml::CreateUnitMatchPatternFactory()->Create(viewSpec.Pattern);
        for (const Entry& entry : snapshot) {
            if (pattern->Matches(*entry.Object))
                matches.push_back(entry.Object);
        }
    }

    // Three matches lead to a single OnSubject call with a counter object made for 3. With
    // CountsAnswered false the reader gets nothing, and the report still succeeds.
    if (viewSpec.Options && Dml::Query::HasCounter(*viewSpec.Options)) {
        bool answer = false;
        {
            std::lock_guard<std::mutex> lock(Guard);
            answer = CountsAnswered;
        }
        if (answer) {
            const Por::Construction::UnitPtr counter = Dml::Query::CreateCounterObject(
                static_cast<uint32_t>(matches.size()),
                Dml::Query::GetCounterObjectTemplate(*viewSpec.Options), StandInFactory());
            reader.OnSubject(*counter);
        }
        return Common::Success;
    }
    // No lock is held here, so the reader may call back into the store. The shared pointers in
    // matches keep objects alive that it removes meanwhile.
    for (const auto& object : matches)
        reader.OnSubject(*object);
    return Common::Success;
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::Register(const Por::View::Unit& object,
                                                         Async::ActionHandler& handler) {
    // Only the address is captured, so on a pool thread the caller's unit is still read after this
    // method has returned. It must stay alive until the handler is called; the same holds for the
    // units of Update and Unregister.
    const Por::View::Unit* unit = &object;
    return Run([this, unit] { return Guarded("Register", [&] { return DoRegister(*unit); }); },
               handler);
}

Common::Error ObjectStoreStandIn::DoRegister(const Por::View::Unit& object) {
    Call call;
    call.Operation = "Register";
    // The stored copy doubles as the record's.
    const std::shared_ptr<const Por::View::Unit> copy = Copy(object);
    // Set even when recording is off, since the copy is needed for storing anyway.
    call.First = copy;
    if (Common::Error injected = Enter(std::move(call)); !injected.IsSuccess())
        return injected;
    const Por::ConstUnit handle(object);
    const Common::Guid identity = Dml::ComputeObjectKeyGuid(handle);
    std::lock_guard<std::mutex> lock(Guard);
    // The test and the insertion share one lock, so of two simultaneous registrations with the
    // same key only one succeeds.
    if (Objects.count(identity) != 0)
        return Dml::MakeObjectAlreadyExistsError(COMMON_LINE_TAG, Dml::FindObjectKey(handle));
    // An object registered again after its removal gets a new Sequence and moves to the end of
    // reports.
    Objects.emplace(identity, Entry{NextSequence++, copy});
    return Common::Success;
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::RegisterUnit(const Por::Unit& object,
                                                             Async::ActionHandler& handler) {
    return Register(object.GetUnit(), handler);
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::Update(const Por::View::Unit& key,
                                                       const Por::View::Unit& patch,
                                                       Async::ActionHandler& handler) {
    const Por::View::Unit* keyUnit = &key;
    const Por::View::Unit* patchUnit = &patch;
    return Run(
        [this, keyUnit, patchUnit] {
            return Guarded("Update", [&] { return DoUpdate(*keyUnit, *patchUnit); });
        },
        handler);
}

Common::Error ObjectStoreStandIn::DoUpdate(const Por::View::Unit& key,
                                           const Por::View::Unit& patch) {
    Call call;
    call.Operation = "Update";
    // Unlike in DoRegister, the copies serve only the record, so they are made only when it is
    // kept.
    if (Recording()) {
        call.First = Copy(key);
        call.Second = Copy(patch);
    }
    if (Common::Error injected = Enter(std::move(call)); !injected.IsSuccess())
        return injected;
    const Common::Guid identity = Dml::ComputeKeyGuid(key);
    const std::shared_ptr<const Por::View::Unit> stored = Get(identity);
    if (!stored)
        return Dml::MakeUpdateMissingObjectError(COMMON_LINE_TAG, identity, Por::ConstUnit(key),
                                                 Por::ConstUnit(patch));
    // Merges into a new unit outside the lock; a pointer handed out earlier by Get keeps showing
    // the old state.
    std::shared_ptr<const Por::View::Unit> merged(Por::Merge(*stored, patch, StandInFactory()));
    std::lock_guard<std::mutex> lock(Guard);
    // Looked up again because the object may have been removed during the merge. The update then
    // fails as for a missing object and does not bring it back.
    auto found = Objects.find(identity);
    if (found == Objects.end())
        return Dml::MakeUpdateMissingObjectError(COMMON_LINE_TAG, identity, Por::ConstUnit(key),
                                                 Por::ConstUnit(patch));
    // Only the object is exchanged, so the entry keeps its Sequence and its place in reports.
    found->second.Object = std::move(merged);
    return Common::Success;
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::UpdateUnit(const Por::ConstUnit& key,
                                                           const Por::Unit& patch,
                                                           Async::ActionHandler& handler) {
    return Update(key.GetUnit(), patch.GetUnit(), handler);
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::Unregister(const Por::View::Unit& key,
                                                           Async::ActionHandler& handler) {
    const Por::View::Unit* keyUnit = &key;
    return Run(
        [this, keyUnit] { return Guarded("Unregister", [&] { return DoUnregister(*keyUnit); }); },
        handler);
}

Common::Error ObjectStoreStandIn::DoUnregister(const Por::View::Unit& key) {
    Call call;
    call.Operation = "Unregister";
    if (Recording())
        call.First = Copy(key);
    if (Common::Error injected = Enter(std::move(call)); !injected.IsSuccess())
        return injected;
    // The identity computed from the key alone must equal the one stored for the whole object, or
    // the lookup finds nothing.
    const Common::Guid identity = Dml::ComputeKeyGuid(key);
    std::lock_guard<std::mutex> lock(Guard);
    // erase answers how many entries it removed: 0 for an unknown key, otherwise 1.
    if (Objects.erase(identity) == 0)
        return Dml::MakeDeleteMissingObjectError(COMMON_LINE_TAG, Por::ConstUnit(key));
    return Common::Success;
}

std::shared_ptr<Async::Job> ObjectStoreStandIn::UnregisterUnit(const Por::ConstUnit& key,
                                                               Async::ActionHandler& handler) {
    // Forwards like the other Unit variants, so the call is recorded as "Unregister".
    return Unregister(key.GetUnit(), handler);
}

}  // namespace TestSupport
