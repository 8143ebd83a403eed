/*
 * Builds, stores and counts small marker objects that carry nothing beyond a class and, where
 * needed, a key. Writers and checks start from the same class pattern: a writer adds a primary key
 * and stores the result, a check passes the pattern to a count. The shared_ptr forms at the end
 * only forward to the data store forms.
 */
#include "migration/export/data_package.h"

#include "dml/api/entry_point.h"
#include "migration/copy/value_constraints.h"

#include <string>

namespace Dml::Migration {
namespace {

// A composite whose "Is" trait names the class.
Por::Unit MakePackageClassPattern(const char* className) {
    Por::Unit unit;
    Por::Detail::IsConstraint isClass(className);
    unit.ApplyConstraint(&isClass);
    return unit;
}

// The tag comes from the calling writer, so the entry point carries that writer's line instead of
// this helper's.
void StoreFixedObject(const Dml::SynchronousDataStore& store, const char* className,
                      const Common::LineTag& tag) {
    const Por::Unit object = MakeFixedObject(className);
    store.StoreOrUpdate(Core::EntryPoint(tag), object.GetUnit());
}

}  // namespace

Common::String MakeDataPackageConnectionString(const Common::String& path) {
    // The path is appended unescaped; RunExportAction refuses a '#' beforehand, since "a#b" would
    // end the location at "a".
    return u"sqlite-v2://" + path;
}

Por::Unit MakeFixedObject(const char* className) {
    Por::Unit object = MakePackageClassPattern(className);
    Por::Detail::PKMaker<unsigned int> key(1, className);
    Por::Unit id = object.Child("ID");
    id.ApplyConstraint(&key);
    return object;
}

void WritePackageMarker(const Dml::SynchronousDataStore& store) {
    StoreFixedObject(store, PackageMarkerClass, COMMON_LINE_TAG);
}

void WriteGroupUpgradeRequest(const Dml::SynchronousDataStore& store) {
    StoreFixedObject(store, GroupUpgradeRequestClass, COMMON_LINE_TAG);
}

void WriteUpgradePing(const Dml::SynchronousDataStore& store) {
    StoreFixedObject(store, UpgradePingClass, COMMON_LINE_TAG);
}

bool IsValidDataPackage(const Dml::SynchronousDataStore& store) {
    Por::Unit pattern = MakePackageClassPattern(PackageMarkerClass);
    // Must stay the same number and unsigned type as the key in MakeFixedObject, or a written
    // marker would no longer be matched.
    Por::Construction::UnitPtr id = pattern.GetFactory()->CreateUInt32(1);
    pattern.Child("ID").PutUnit(id);
    return store.Count(Core::EntryPoint(COMMON_LINE_TAG), pattern.ShareUnit()) > 0;
}

bool IsPreviousGenerationServer(const Dml::SynchronousDataStore& store) {
    // No ID is set, so one object of the class under whatever key gives false; an empty store
    // counts 0 and gives true.
    const Por::Unit pattern = MakePackageClassPattern(CurrentGenerationClass);
    return store.Count(Core::EntryPoint(COMMON_LINE_TAG), pattern.ShareUnit()) == 0;
}

void WritePackageMarker(const std::shared_ptr<Store>& store) {
    WritePackageMarker(store->GetDataStore());
}

bool IsValidDataPackage(const std::shared_ptr<Store>& store) {
    return IsValidDataPackage(store->GetDataStore());
}

bool IsPreviousGenerationServer(const std::shared_ptr<Store>& store) {
    return IsPreviousGenerationServer(store->GetDataStore());
}

void WriteGroupUpgradeRequest(const std::shared_ptr<Store>& store) {
    WriteGroupUpgradeRequest(store->GetDataStore());
}

void WriteUpgradePing(const std::shared_ptr<Store>& store) { WriteUpgradePing(store->GetDataStore()); }

}  // namespace Dml::Migration
