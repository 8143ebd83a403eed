/*
 * Turns asynchronous store actions into blocking calls. A typical call first checks the borrowed
 * pointers it needs, then builds an action in its own frame, and RunAndWait performs it, blocks
 * until completion and throws an unsuccessful result. Answers come back through readers or slots
 * that belong to the calling frame and are looked at only after the wait. Count and
 * ReadSingleOrNone are Report with a private reader, so they need the office as well as a factory.
 */
#include "dml/api/synchronous_data_store.h"

#include "async/job_control.h"
#include "async/waiting_handler.h"
#include "dml/api/actions.h"
#include "dml/api/errors.h"
#include "dml/api/options_accessors.h"
#include "common/format.h"
#include "por/unit/unit_copy.h"
#include "por/unit/unit_holder.h"

namespace Dml {

namespace {

// The readers' state is read only after the wait: the office calls them one at a time and
// completes after the last call, and the wait orders the caller after that completion.
class CounterReader final : public ReportReader {
public:
    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        // A later counter object overwrites an earlier one, and with none delivered the value
        // stays 0.
        Value = Query::GetCounterValue(object);
    }
    uint32_t Value = 0;
};

[[noreturn]] void ThrowMissingMember(const char16_t* member, const Common::LineTag& tag) {
    Common::ThrowError(Common::MakeTraceLevelError(
        ErrorCode::UnproperUse,
        Common::FormatPlaceholders(Common::LocalizeMessage(u"DML: Unproper use. Missing {0}."),
                                   Common::String(member)),
        1, tag));
}

// The tag comes in as a parameter because a tag taken here would name this helper as the raise
// site for each missing pointer.
template <typename T>
T& Require(T* member, const char16_t* name, const Common::LineTag& tag) {
    if (!member)
        ThrowMissingMember(name, tag);
    return *member;
}

// The action works on its own copy, made through the default factory, of the caller's unit.
Por::View::SafeUnitHolder HoldCopy(const Por::View::Unit& unit) {
    // The default factory is used even when the store has its own or a null one, so Create,
    // CreateIfNotExist and Delete work without a Factory.
    return Por::View::SafeUnitHolder(Por::Util::CopyUnit(unit, *Por::GetDefaultUnitFactory()));
}

// Runs the action and waits for its completion. The waiting handler goes before the job
// control; the job handle the control kept, and with it whatever the action bound to it, is
// released by then.
void RunAndWait(Async::Action& action) {
    // Declared outside the block so that it outlives the handler and the control; the throw below
    // then happens when both are already gone.
    Common::Error result;
    {
        Async::JobControl control;
        Async::WaitingHandler waiting(1);
        control.Perform(action, &waiting);
        result = waiting.Wait(nullptr);
    }
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// The registry's RegisterUnit of the caller's unit itself.
class RegisterGivenUnit final : public Async::Action {
public:
    // Both references are only borrowed. That is enough because RegisterUnit waits for the
    // completion before its frame, and the caller's unit, can go away.
    RegisterGivenUnit(const Por::Unit& object, ObjectRegistry& registry)
        : Object(object), Registry(registry) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Registry.RegisterUnit(Object, handler);
    }

private:
    const Por::Unit& Object;
    ObjectRegistry& Registry;
};

}  // namespace

void SingleObjectReader::OnSubject(const Por::View::Unit& object) {
    // The postfix increment lets only the first object through to the copy. After three objects
    // the count is 3 and the slot still holds the first, which is how ReadSingleOrNone can tell
    // one match from several.
    if (Count++ == 0)
        Result = Por::Util::CopyUnit(object, Factory);
}

SynchronousDataStore::SynchronousDataStore(PostOffice* office, ObjectRegistry* registry)
    : Office(office), Registry(registry), Factory(Por::GetDefaultUnitFactory()) {}

SynchronousDataStore::SynchronousDataStore(PostOffice* office, ObjectRegistry* registry,
                                           Por::Construction::UnitFactory* factory)
    : Office(office), Registry(registry), Factory(factory) {}

SynchronousDataStore::SynchronousDataStore(PostOffice* office,
                                           Por::Construction::UnitFactory* factory)
    : Office(office), Registry(nullptr), Factory(factory) {}

void SynchronousDataStore::Create(const Por::View::Unit& object) const {
    ObjectRegistry& registry = Require(Registry, u"ObjectRegistry", COMMON_LINE_TAG);
    Actions::Register action(HoldCopy(object), registry);
    RunAndWait(action);
}

void SynchronousDataStore::RegisterUnit(const Por::Unit& object) const {
    ObjectRegistry& registry = Require(Registry, u"ObjectRegistry", COMMON_LINE_TAG);
    RegisterGivenUnit action(object, registry);
    RunAndWait(action);
}

void SynchronousDataStore::CreateIfNotExist(const Por::View::Unit& object) const {
    ObjectRegistry& registry = Require(Registry, u"ObjectRegistry", COMMON_LINE_TAG);
    Actions::RegisterIfAbsent action(HoldCopy(object), registry);
    RunAndWait(action);
}

void SynchronousDataStore::Report(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                                  ReportReader& reader) const {
    // Only the office is needed here, so a report works on a store without a registry or a
    // factory.
    PostOffice& office = Require(Office, u"PostOffice", COMMON_LINE_TAG);
    Actions::Report action(entryPoint, viewSpec, reader, office);
    RunAndWait(action);
}

uint32_t SynchronousDataStore::Count(const Core::EntryPoint& entryPoint,
                                     const ViewSpec& viewSpec) const {
    // The factory is needed even when the caller gives no options, because the request always
    // carries an options unit built here.
    Por::Construction::UnitFactory& factory = Require(Factory, u"UnitFactory", COMMON_LINE_TAG);
    Por::Construction::UnitPtr options = viewSpec.Options
                                             ? Por::Util::CopyUnit(*viewSpec.Options, factory)
                                             : factory.CreateComposite();
    // Options that already ask for a counter are left as they are, so the request is not added a
    // second time.
    if (!Query::HasCounter(*options))
        Query::RequestCount(*options, factory);
    ViewSpec counting;
    counting.Pattern = viewSpec.Pattern;
    // The pattern is shared, while the private options are moved in and become immutable from here
    // on. The counter request therefore has to be added before this step.
    counting.Options = std::shared_ptr<const Por::View::Unit>(std::move(options));
    CounterReader reader;
    Report(entryPoint, counting, reader);
    return reader.Value;
}

uint32_t SynchronousDataStore::Count(const Core::EntryPoint& entryPoint,
                                     const std::shared_ptr<const Por::View::Unit>& pattern) const {
    // The options stay empty, and the other overload replaces them with a new composite holding
    // just the count request.
    ViewSpec viewSpec;
    viewSpec.Pattern = pattern;
    return Count(entryPoint, viewSpec);
}

Por::Construction::UnitPtr SynchronousDataStore::ReadSingleOrNone(
    const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec) const {
    Por::Construction::UnitPtr result;
    // Fetched before the report, so a missing factory fails the call before the office is asked
    // for anything.
    Por::Construction::UnitFactory& factory = GetObjectsFactory();
    // The reader writes through a reference to the result, which is why the result is declared
    // first and outlives it.
    SingleObjectReader reader(result, factory);
    Report(entryPoint, viewSpec, reader);
    // Checked only after the report has completed, when the count is final. With two matches the
    // copy of the first has been made already; the throw discards it.
    if (reader.GetCount() > 1) {
        Common::LineTag callerSite;
        // Only the tag is filled in: the outer error points to the caller's entry point, while its
        // cause carries the place in this method.
        callerSite.Tag = entryPoint.ID;
        Common::Error error = MakeMoreThanOneMatchError(callerSite, viewSpec);
        error.SetSubError(MakeMoreThanOneMatchError(COMMON_LINE_TAG, viewSpec));
        Common::ThrowError(error);
    }
    return result;
}

Por::Construction::UnitPtr SynchronousDataStore::Find(const Core::EntryPoint& entryPoint,
                                                      const Por::View::Unit& key) const {
    Por::Construction::UnitFactory& factory = Require(Factory, u"UnitFactory", COMMON_LINE_TAG);
    PostOffice& office = Require(Office, u"PostOffice", COMMON_LINE_TAG);
    // Declared ahead of the action that is given this slot, so the slot is still there when the
    // action is destroyed.
    Por::Construction::UnitPtr result;
    Actions::Find action(entryPoint, HoldCopy(key), result, office, factory);
    RunAndWait(action);
    return result;
}

void SynchronousDataStore::StoreOrUpdate(const Core::EntryPoint& entryPoint,
                                         const Por::View::Unit& object) const {
    // All three are checked before the object is copied. When several are missing, the first in
    // this order is the one named: a store with none of them reports UnitFactory.
    Por::Construction::UnitFactory& factory = Require(Factory, u"UnitFactory", COMMON_LINE_TAG);
    ObjectRegistry& registry = Require(Registry, u"ObjectRegistry", COMMON_LINE_TAG);
    PostOffice& office = Require(Office, u"PostOffice", COMMON_LINE_TAG);
    Actions::Overwrite action(entryPoint, HoldCopy(object), office, registry, factory);
    RunAndWait(action);
}

void SynchronousDataStore::Delete(const Por::View::Unit& key) const {
    ObjectRegistry& registry = Require(Registry, u"ObjectRegistry", COMMON_LINE_TAG);
    Actions::UnregisterIfFound action(HoldCopy(key), registry);
    RunAndWait(action);
}

Por::Construction::UnitFactory& SynchronousDataStore::GetObjectsFactory() const {
    return Require(Factory, u"UnitFactory", COMMON_LINE_TAG);
}

}  // namespace Dml
