#pragma once
// Dml::SynchronousDataStore, the blocking face of the object store: each call runs one DML action
// under a job control, waits without a time limit and throws the failure as a Common::Error. It
// holds three borrowed pointers, each may be null: a call needing a missing one throws 0x00FC0031
// "DML: Unproper use. Missing {0}." before any work, its raise site naming the asking operation;
// without a registry the store is read-only. Calls share nothing: any number of threads may use
// one store at once, as far as the post office and registry allow.
#include "dml/api/client_interfaces.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>

namespace Dml {

// Keeps a deep copy of the first object it receives in the caller's slot and counts them all.
// Unguarded: read after the report has completed.
class SingleObjectReader : public ReportReader {
public:
    using ReportReader::OnSubject;
    SingleObjectReader(Por::Construction::UnitPtr& result, Por::Construction::UnitFactory& factory)
        : Result(result), Factory(factory) {}
    void OnSubject(const Por::View::Unit& object) override;
    int32_t GetCount() const { return Count; }

private:
    Por::Construction::UnitPtr& Result;
    Por::Construction::UnitFactory& Factory;
    int32_t Count = 0;
};

class SynchronousDataStore {
public:
    // With the process-wide default unit factory.
    SynchronousDataStore(PostOffice* office, ObjectRegistry* registry);
    SynchronousDataStore(PostOffice* office, ObjectRegistry* registry,
                         Por::Construction::UnitFactory* factory);
    // Read-only: no registry.
    SynchronousDataStore(PostOffice* office, Por::Construction::UnitFactory* factory);

    // The writes work on a deep copy of the given unit, so the caller may change or drop it as
    // soon as the call has returned.
    // Registers the object; an existing one throws the registry's failure (0x00FC0020).
    void Create(const Por::View::Unit& object) const;
    // Registers the unit itself, without a copy (a batch of operations, say): the caller keeps it
    // unchanged until the call has returned.
    void RegisterUnit(const Por::Unit& object) const;
    // Registers the object unless it exists already.
    void CreateIfNotExist(const Por::View::Unit& object) const;
    // Every object the office delivered has reached the reader, in order, before this returns.
    void Report(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec,
                ReportReader& reader) const;
    // The "CounterValue" of the counter object the office answers to the request made a count
    // request (0 when none comes). The caller's options are copied, never changed.
    uint32_t Count(const Core::EntryPoint& entryPoint, const ViewSpec& viewSpec) const;
    // Count over the pattern without options.
    uint32_t Count(const Core::EntryPoint& entryPoint,
                   const std::shared_ptr<const Por::View::Unit>& pattern) const;
    // Empty, or a deep copy of the only match; more than one match throws 0x00FC0026 tagged with
    // the entry point's ID, whose cause is the same error at this store's call site.
    Por::Construction::UnitPtr ReadSingleOrNone(const Core::EntryPoint& entryPoint,
                                                const ViewSpec& viewSpec) const;
    // Empty, or a deep copy of the object stored under the key.
    Por::Construction::UnitPtr Find(const Core::EntryPoint& entryPoint,
                                    const Por::View::Unit& key) const;
    // Updates the object stored under the object's key by the packed difference to the given
    // object, or registers the object when none is stored.
    void StoreOrUpdate(const Core::EntryPoint& entryPoint, const Por::View::Unit& object) const;
    // Removes the object with the key; a missing one is no failure.
    void Delete(const Por::View::Unit& key) const;
    Por::Construction::UnitFactory& GetObjectsFactory() const;

private:
    PostOffice* Office;
    ObjectRegistry* Registry;
    Por::Construction::UnitFactory* Factory;
};

}  // namespace Dml
