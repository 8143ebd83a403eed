/*
 * Pages through the objects of each class and hands every one to its conversion. GetReadSpec
 * builds the next request from the stored position, HandleObject or MovePast moves that position
 * from the object's key, and the following GetReadSpec continues there. Classes with one GUID key
 * share a base that remembers the last key; instance aspects, whose key has two parts, remember
 * the last ID and how many aspects of it were handled. Objects must arrive in the requested order,
 * or the position would skip some.
 */
#include "migration/export/class_handlers.h"

#include "migration/export/class_conversions.h"
#include "por/unit/value_kind.h"

#include <cstring>

namespace Dml::Migration {
namespace {

// A mask unit naming the properties of the path with Nil leaves.
Por::ConstUnit MakeClassPagingMask(std::initializer_list<const char16_t*> paths) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit mask(factory.CreateComposite());
    for (const char16_t* path : paths) {
        Por::Construction::UnitPtr nil = factory.CreateNil();
        // Intermediate levels come from the path, so ".Key.ID" and ".Key.HostID" share one "Key".
        mask.ChildByPath(path).PutUnit(nil);
    }
    return mask;
}

Common::Guid ClassHandlerKey(const Por::ConstUnit& key) {
    return Por::Util::GetValue<Common::Guid>(key);
}

bool IsLargestClassKey(const Common::Guid& guid) {
    // All bytes must be 0xFF, so the byte order of the GUID's fields does not matter.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
    for (size_t i = 0; i < sizeof guid; ++i)
        if (bytes[i] != 0xFF)
            return false;
    return true;
}

}  // namespace

GuidKeyPagedHandler::GuidKeyPagedHandler(const char* className, const char* keyName)
    : ObjectsHandler(Common::FromUtf8(className)), KeyName(keyName) {}

Dml::ViewSpec GuidKeyPagedHandler::GetReadSpec() const {
    return MakeGuidKeyReadSpec(GetPattern(), KeyName, LastKey);
}

std::optional<Dml::ViewSpec> GuidKeyPagedHandler::GetSamePositionSpec(int64_t) const {
    return std::nullopt;
}

Por::ConstUnit GuidKeyPagedHandler::GetPagingMask() const {
    const Common::String path = u"." + Common::FromUtf8(KeyName);
    return MakeClassPagingMask({path.c_str()});
}

// Advances the position without converting the object.
void GuidKeyPagedHandler::MovePast(Por::Unit& object) { TakeKey(object); }

std::optional<Dml::ViewSpec> GuidKeyPagedHandler::GetUnstampedSpec() const { return std::nullopt; }

// No GUID is greater than the one with every byte 0xFF, so a further strict read could return
// nothing.
bool GuidKeyPagedHandler::IsExhausted() const { return IsLargestClassKey(LastKey); }

void GuidKeyPagedHandler::TakeKey(const Por::ConstUnit& object) {
    const Por::ConstUnit key = object.Child(KeyName);
    // An object without the key leaves the position as it was and reports no move.
    if (!key.IsValid())
        return;
    LastKey = ClassHandlerKey(key);
    NotePositionMoved();
}

GroupsHandler::GroupsHandler() : GuidKeyPagedHandler("GroupManagement::Group", "ID") {}

bool GroupsHandler::HandleObject(Por::Unit& object) {
    TakeKey(object);
    return true;
}

InstancesHandler::InstancesHandler() : GuidKeyPagedHandler("InstanceManagement::Instance", "ID") {}

bool InstancesHandler::HandleObject(Por::Unit& object) {
    // The key is taken before the conversion, so paging also advances past an instance that
    // ConvertInstance leaves out by returning false.
    TakeKey(object);
    return ConvertInstance(object);
}

MachinesHandler::MachinesHandler() : GuidKeyPagedHandler("MachineManagement::Machine", "ID") {}

bool MachinesHandler::HandleObject(Por::Unit& object) {
    TakeKey(object);
    ConvertMachine(object);
    return true;
}

LocationsHandler::LocationsHandler()
    : GuidKeyPagedHandler("LocationManagement::CentralizedLocation", "LocationID") {}

bool LocationsHandler::HandleObject(Por::Unit& object) {
    TakeKey(object);
    ConvertLocation(object);
    return true;
}

InstancesAspectsHandler::InstancesAspectsHandler()
    : ObjectsHandler(u"InstanceManagement::InstanceAspect") {}

Dml::ViewSpec InstancesAspectsHandler::GetReadSpec() const {
    // A count of 0 means that no aspect has been taken yet, which selects the first-batch form;
    // after that the count is at least 1.
    return MakeAspectReadSpec(GetPattern(), HandledUnderLastKey == 0, LastKey, HandledUnderLastKey);
}

bool InstancesAspectsHandler::HandleObject(Por::Unit& object) {
    TakeKeys(object);
    ConvertInstanceAspect(object);
    return true;
}

std::optional<Dml::ViewSpec> InstancesAspectsHandler::GetSamePositionSpec(int64_t) const {
    return std::nullopt;
}

Por::ConstUnit InstancesAspectsHandler::GetPagingMask() const {
    return MakeClassPagingMask({u".Key.ID", u".Key.HostID"});
}

void InstancesAspectsHandler::MovePast(Por::Unit& object) { TakeKeys(object); }

std::optional<Dml::ViewSpec> InstancesAspectsHandler::GetUnstampedSpec() const {
    return std::nullopt;
}

// Objects with the IDs A, A, B move the position through (A, 1), (A, 2), (B, 1), so the next read
// asks for IDs from B on and skips one.
void InstancesAspectsHandler::TakeKeys(const Por::ConstUnit& object) {
    const Por::ConstUnit id = object.ChildByPath(u".Key.ID");
    if (!id.IsValid())
        return;
    const Common::Guid key = ClassHandlerKey(id);
    const Por::ConstUnit host = object.ChildByPath(u".Key.HostID");
    if (host.IsValid())
        LastHostKey = ClassHandlerKey(host);
    // Counting works because sorting by ID makes aspects of one ID adjacent. The count carries
    // over between batches, since the offset is measured from the first aspect of that ID.
    if (HandledUnderLastKey > 0 && key == LastKey) {
        ++HandledUnderLastKey;
    } else {
        LastKey = key;
        HandledUnderLastKey = 1;
    }
    NotePositionMoved();
}

}  // namespace Dml::Migration
