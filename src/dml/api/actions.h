#pragma once
// DML actions: one operation of a post office, registry or subscription as an Async::Action built
// with all it needs: forwarding actions, tolerant writes that take one expected failure for
// success, and Find and Overwrite, which look an object up by key as object processing. Performed
// once; the action may go right after Perform, as what the operation still needs is bound to the
// returned job, which the caller keeps until completion. Borrowed objects (registry, office,
// subscription, readers, unit factory, result slot) outlive the completion. No locks.
#include "async/job.h"
#include "dml/api/client_interfaces.h"
#include "dml/api/registry_adapters.h"
#include "por/unit/unit_factory.h"
#include "por/unit/unit_holder.h"

#include <cstdint>
#include <memory>

namespace Dml::Actions {

namespace Detail {

class WriteAction : public virtual Async::Action {
protected:
    WriteAction(const Por::View::SafeUnitHolder& object, ObjectRegistry& registry)
        : Registry(registry), Object(object) {}

    ObjectRegistry& Registry;
    Por::View::SafeUnitHolder Object;
};

class ReadAction : public virtual Async::Action {
protected:
    ReadAction(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec, PostOffice& office)
        : EntryPoint(entryPoint), Spec(viewSpec), Office(office) {}

    const Core::EntryPoint EntryPoint;
    const ViewSpec Spec;
    PostOffice& Office;
};

class ReadWriteAction : public virtual Async::Action {
protected:
    ReadWriteAction(const Core::EntryPoint& entryPoint, PostOffice& office,
                    ObjectRegistry& registry, Por::Construction::UnitFactory& factory,
                    const Por::View::SafeUnitHolder& object)
        : EntryPoint(entryPoint),
          Office(office),
          Registry(registry),
          Factory(factory),
          Object(object) {}

    const Core::EntryPoint EntryPoint;
    PostOffice& Office;
    ObjectRegistry& Registry;
    Por::Construction::UnitFactory& Factory;
    Por::View::SafeUnitHolder Object;
};

// Success when the error is success or when it or any error of its cause chain has the code;
// otherwise the error itself (the same record).
Common::Error SuppressErrorCode(uint32_t code, const Common::Error& error);

}  // namespace Detail

// The registry's Register of the held object.
class Register final : public Detail::WriteAction {
public:
    Register(const Por::View::SafeUnitHolder& object, ObjectRegistry& registry)
        : WriteAction(object, registry) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;
};

// The registry's Unregister; the held unit is the key.
class Unregister final : public Detail::WriteAction {
public:
    Unregister(const Por::View::SafeUnitHolder& key, ObjectRegistry& registry)
        : WriteAction(key, registry) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;
};

// Register that completes with success when the object already exists (0x00FC0020 anywhere in
// the failure's cause chain).
class RegisterIfAbsent final : public Async::Action {
public:
    RegisterIfAbsent(const Por::View::SafeUnitHolder& object, ObjectRegistry& registry)
        : Inner(object, registry) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;

private:
    Register Inner;
};

// Unregister that completes with success when the object is missing (0x00FC001B anywhere in the
// failure's cause chain).
class UnregisterIfFound final : public Async::Action {
public:
    UnregisterIfFound(const Por::View::SafeUnitHolder& key, ObjectRegistry& registry)
        : Inner(key, registry) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;

private:
    Unregister Inner;
};

// The post office's Report into the caller's reader (through a delegate the job keeps alive).
class Report final : public Detail::ReadAction {
public:
    Report(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec, ReportReader& reader,
           PostOffice& office);
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;

private:
    std::shared_ptr<ReportReaderDelegate> Reader;
};

// Looks the object stored under the held key up and puts a deep copy of it into the result
// slot; when several are delivered the last stays. The slot is left as it was when nothing is
// found. The inherited view spec stays empty.
class Find final : public Detail::ReadAction {
public:
    Find(const Core::EntryPoint& entryPoint, const Por::View::SafeUnitHolder& key,
         Por::Construction::UnitPtr& result, PostOffice& office,
         Por::Construction::UnitFactory& factory);
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;

private:
    Por::View::SafeUnitHolder Key;
    Por::Construction::UnitPtr& Result;
    Por::Construction::UnitFactory& Factory;
};

// Updates the object stored under the held object's key by the packed difference from it to the
// held object (an empty difference is still sent), or registers the held object when none is
// stored. An object without identification raises 0x00FC000A out of Perform.
class Overwrite final : public Detail::ReadWriteAction {
public:
    Overwrite(const Core::EntryPoint& entryPoint, const Por::View::SafeUnitHolder& object,
              PostOffice& office, ObjectRegistry& registry,
              Por::Construction::UnitFactory& factory)
        : ReadWriteAction(entryPoint, office, registry, factory, object) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;
};

// The subscription's ReadNews into the reader.
class ReadNews final : public Async::Action {
public:
    ReadNews(Subscription& subscription, SubscriptionReader& reader)
        : Source(subscription), Reader(reader) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override;

private:
    Subscription& Source;
    SubscriptionReader& Reader;
};

}  // namespace Dml::Actions
