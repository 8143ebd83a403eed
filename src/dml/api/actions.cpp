/*
 * Turns each Perform into a call on the registry, post office or subscription and, where the call
 * still needs something afterwards, ties it to the returned job. Plain writes hand the held unit
 * to the registry; the tolerant ones run such a write with a filter between its result and the
 * caller's handler. Lookups by key go through ProcessObject, which answers through one of the two
 * processors defined here, with either a stored object or the news that there is none. Empty
 * holders are caught before the registry or post office is called.
 */
#include "dml/api/actions.h"

#include "async/delegating_handler.h"
#include "async/life_cycle_completion.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "dml/api/object_processor.h"
#include "por/diff/diff_builder.h"
#include "por/unit/unit_copy.h"

namespace Dml {

namespace Detail {

// Overwrite's processor: updates a stored object by the difference to the new one, or registers
// the new one. Key and patch stay owned here while the registry works on them; the action binds
// the processor to its job.
class WriteObject final : public ObjectProcessor {
public:
    WriteObject(const Por::View::Unit& object, ObjectRegistry& registry,
                Por::Construction::UnitFactory& factory)
        : Object(object), Registry(registry), Factory(factory) {}

    // The difference runs from the stored object to the new one; swapping the first two arguments
    // would produce a patch that undoes the write. Patch and Key are members, not locals, because
    // Update receives references to them and its job may go on after this returns.
    std::shared_ptr<Async::Job> ProcessObject(const Por::View::Unit& stored,
                                              Async::ActionHandler& handler) override {
        Patch = Por::MakePackedDiff(stored, Object, Factory);
        Key = Por::Util::CopyUnit(GetObjectKey(Object), Factory);
        return Registry.Update(*Key, *Patch, handler);
    }

    std::shared_ptr<Async::Job> ProcessMissingObject(Async::ActionHandler& handler) override {
        return Registry.Register(Object, handler);
    }

private:
    const Por::View::Unit& Object;
    ObjectRegistry& Registry;
    Por::Construction::UnitFactory& Factory;
    Por::Construction::UnitPtr Key;
    Por::Construction::UnitPtr Patch;
};

}  // namespace Detail

namespace PersistActionsImpl {

// Find's processor: the last object found, deep-copied into the caller's slot.
class FindPlainObject final : public ObjectProcessor {
public:
    FindPlainObject(Por::Construction::UnitPtr& result, Por::Construction::UnitFactory& factory)
        : Result(result), Factory(factory) {}

    // Each delivery replaces the copy in the slot, and the caller's handler gets success as soon
    // as the copy is made.
    std::shared_ptr<Async::Job> ProcessObject(const Por::View::Unit& object,
                                              Async::ActionHandler& handler) override {
        Result = Por::Util::CopyUnit(object, Factory);
        return Async::ReportSuccess(handler);
    }

    // A missing object is no failure: the handler sees the same success as for a found one, so a
    // caller can tell them apart only by what it put in the slot beforehand.
    std::shared_ptr<Async::Job> ProcessMissingObject(Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }

private:
    Por::Construction::UnitPtr& Result;
    Por::Construction::UnitFactory& Factory;
};

}  // namespace PersistActionsImpl

namespace Actions {

namespace {

// The unit of a holder an action was built with; an empty holder raises 0x00FA001F rather than
// handing a null unit to the registry or the post office.
const Por::View::Unit& HeldUnit(const Por::View::SafeUnitHolder& holder) {
    holder.Validate();
    return *holder.Get();
}

// Puts a copy of the holder on the heap, in the shared form BindLifeCycle takes, so that it can
// outlast the action.
std::shared_ptr<Por::View::SafeUnitHolder> ShareHolder(const Por::View::SafeUnitHolder& holder) {
    return std::make_shared<Por::View::SafeUnitHolder>(holder);
}

// Having the code as a template argument leaves a plain one-argument function, whose pointer the
// result-processing handler can store.
template <uint32_t Code>
Common::Error SuppressCode(const Common::Error& error) {
    return Detail::SuppressErrorCode(Code, error);
}

template <uint32_t Code>
std::shared_ptr<Async::Job> PerformSuppressing(Async::Action& inner,
                                               Async::ActionHandler& handler) {
    // Shared because the result may arrive after this function has returned. The inner action is
    // passed by bare pointer and stays owned by the outer one.
    auto processing =
        std::make_shared<Async::Detail::ResultProcessingHandler<decltype(&SuppressCode<Code>)>>(
            &SuppressCode<Code>);
    return Async::Detail::PerformWithLifeCycleCompletion(
        Async::Detail::HandledAction(&inner, processing), handler);
}

}  // namespace

Common::Error Detail::SuppressErrorCode(uint32_t code, const Common::Error& error) {
    // The walk starts at the error itself and ends at the first success record, so a success falls
    // through and is returned as it came. With code 0x00FC0020 buried under one outer error, the
    // first pass compares the outer code, the second matches, and the outer error is dropped too.
    for (Common::Error record = error; !record.IsSuccess(); record = record.GetSubError()) {
        if (record.GetCode() == code)
            return Common::Success;
    }
    return error;
}

std::shared_ptr<Async::Job> Register::Perform(Async::ActionHandler& handler) {
    const Por::View::Unit& object = HeldUnit(Object);
    // Taken before the registry is called, so that nothing of the action is read once the
    // operation has started.
    const std::shared_ptr<Por::View::SafeUnitHolder> held = ShareHolder(Object);
    return Async::Detail::BindLifeCycle(Registry.Register(object, handler), held);
}

std::shared_ptr<Async::Job> Unregister::Perform(Async::ActionHandler& handler) {
    const Por::View::Unit& key = HeldUnit(Object);
    const std::shared_ptr<Por::View::SafeUnitHolder> held = ShareHolder(Object);
    return Async::Detail::BindLifeCycle(Registry.Unregister(key, handler), held);
}

std::shared_ptr<Async::Job> RegisterIfAbsent::Perform(Async::ActionHandler& handler) {
    return PerformSuppressing<ErrorCode::AlreadyExists>(Inner, handler);
}

std::shared_ptr<Async::Job> UnregisterIfFound::Perform(Async::ActionHandler& handler) {
    return PerformSuppressing<ErrorCode::ObjectNotFound>(Inner, handler);
}

// The delegate wraps the caller's reader by reference: binding the delegate to a job does not
// prolong the reader's own life.
Report::Report(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
               ReportReader& reader, PostOffice& office)
    : ReadAction(entryPoint, viewSpec, office),
      Reader(std::make_shared<HandlePassingReportReaderDelegate>(reader)) {}

std::shared_ptr<Async::Job> Report::Perform(Async::ActionHandler& handler) {
    const Core::EntryPoint entryPoint = EntryPoint;
    const std::shared_ptr<ReportReader> reader = Reader;
    std::shared_ptr<Async::Job> job = Office.Report(entryPoint, Spec, reader, handler);
    if (!Reader)
        return job;
    return Async::Detail::BindLifeCycle(job, Reader);
}

Find::Find(const Core::EntryPoint& entryPoint, const Por::View::SafeUnitHolder& key,
           Por::Construction::UnitPtr& result, PostOffice& office,
           Por::Construction::UnitFactory& factory)
    : ReadAction(entryPoint, ViewSpec{}, office), Key(key), Result(result), Factory(factory) {}

std::shared_ptr<Async::Job> Find::Perform(Async::ActionHandler& handler) {
    const Por::View::Unit& key = HeldUnit(Key);
    auto processor = std::make_shared<PersistActionsImpl::FindPlainObject>(Result, Factory);
    std::shared_ptr<Async::Job> job =
        ProcessObject(EntryPoint, key, Office, *processor, Factory, handler);
    // ProcessObject gets the processor by reference, so the job has to own it until the last
    // callback; the key's holder is bound for the same reason.
    job = Async::Detail::BindLifeCycle(job, processor);
    return Async::Detail::BindLifeCycle(job, ShareHolder(Key));
}

std::shared_ptr<Async::Job> Overwrite::Perform(Async::ActionHandler& handler) {
    const Por::View::Unit& object = HeldUnit(Object);
    // Spelled from Dml because a bare Detail in this namespace means Actions::Detail, which has no
    // WriteObject.
    auto processor = std::make_shared<Dml::Detail::WriteObject>(object, Registry, Factory);
    const Por::View::Unit& key = GetObjectKey(object);
    std::shared_ptr<Async::Job> job =
        ProcessObject(EntryPoint, key, Office, *processor, Factory, handler);
    job = Async::Detail::BindLifeCycle(job, processor);
    // The processor keeps only a reference to the object, so binding the processor alone would not
    // be enough.
    return Async::Detail::BindLifeCycle(job, ShareHolder(Object));
}

// Nothing is bound here, since the action holds only references to objects the caller keeps.
std::shared_ptr<Async::Job> ReadNews::Perform(Async::ActionHandler& handler) {
    return Source.ReadNews(Reader, handler);
}

}  // namespace Actions
}  // namespace Dml
