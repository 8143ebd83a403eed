#pragma once
// The per-class handlers of the export: each covers one class of a previous-generation server,
// converts its objects for the current server (migration/export/class_conversions.h) and pages
// through the class by its GUID key instead of by time stamp: each batch asks for the keys after
// the last one handled, in ascending key order. Keys are unique, so no position is shared by two
// objects and no object lacks one. A handler takes its position from an object before
// converting it, so an object whose conversion fails does not hold the paging back. Used by one
// thread, for one run of the copy engine.
#include "common/guid.h"
#include "migration/copy/objects_handler.h"

#include <cstdint>
#include <optional>

namespace Dml::Migration {

// The handlers paged by one GUID property of the object root.
class GuidKeyPagedHandler : public ObjectsHandler {
public:
    GuidKeyPagedHandler(const char* className, const char* keyName);

    // The class pattern with the key "Greater" than the last key, sorted ascending by the key.
    Dml::ViewSpec GetReadSpec() const override;
    std::optional<Dml::ViewSpec> GetSamePositionSpec(int64_t stamp) const override;
    // {key: Nil}
    Por::ConstUnit GetPagingMask() const override;
    void MovePast(Por::Unit& object) override;
    std::optional<Dml::ViewSpec> GetUnstampedSpec() const override;
    // Paged by key: no stamp range.
    std::optional<Dml::ViewSpec> GetStampRangeSpec(int64_t, int64_t) const override {
        return std::nullopt;
    }
    // The last key is the largest GUID.
    bool IsExhausted() const override;

    const Common::Guid& GetLastKey() const { return LastKey; }

protected:
    // Takes the object's key as the position when it has one.
    void TakeKey(const Por::ConstUnit& object);

    const char* KeyName;
    Common::Guid LastKey{};
};

// "GroupManagement::Group" by ID, written unchanged.
class GroupsHandler : public GuidKeyPagedHandler {
public:
    GroupsHandler();
    bool HandleObject(Por::Unit& object) override;
};

// "InstanceManagement::Instance" by ID; the type 14 is left out.
class InstancesHandler : public GuidKeyPagedHandler {
public:
    InstancesHandler();
    bool HandleObject(Por::Unit& object) override;
};

// "MachineManagement::Machine" by ID; residential addresses rebuilt.
class MachinesHandler : public GuidKeyPagedHandler {
public:
    MachinesHandler();
    bool HandleObject(Por::Unit& object) override;
};

// "LocationManagement::CentralizedLocation" by LocationID; URI key and removable settings.
class LocationsHandler : public GuidKeyPagedHandler {
public:
    LocationsHandler();
    bool HandleObject(Por::Unit& object) override;
};

// "InstanceManagement::InstanceAspect", paged on (Key.ID, Key.HostID) in that order: after the
// first batch each read asks for Key.ID at least the last ID handled and skips the aspects of
// that ID already handled.
class InstancesAspectsHandler : public ObjectsHandler {
public:
    InstancesAspectsHandler();

    Dml::ViewSpec GetReadSpec() const override;
    bool HandleObject(Por::Unit& object) override;
    std::optional<Dml::ViewSpec> GetSamePositionSpec(int64_t stamp) const override;
    // {"Key": {"HostID": Nil, "ID": Nil}}
    Por::ConstUnit GetPagingMask() const override;
    void MovePast(Por::Unit& object) override;
    std::optional<Dml::ViewSpec> GetUnstampedSpec() const override;
    // Paged by key: no stamp range.
    std::optional<Dml::ViewSpec> GetStampRangeSpec(int64_t, int64_t) const override {
        return std::nullopt;
    }

    const Common::Guid& GetLastKey() const { return LastKey; }
    const Common::Guid& GetLastHostKey() const { return LastHostKey; }

private:
    void TakeKeys(const Por::ConstUnit& object);

    Common::Guid LastKey{};
    Common::Guid LastHostKey{};
    // How many aspects of LastKey were handled; 0 before the first.
    uint32_t HandledUnderLastKey = 0;
};

}  // namespace Dml::Migration
