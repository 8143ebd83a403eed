#pragma once
// The data package and the small fixed objects the tool writes and looks for. A data package is
// an SQLite database of the "sqlite-v2" kind, opened as "sqlite-v2://<path>", holding the
// objects an export wrote and, written last, the marker "Vornic11::KRV::Data"; a file without
// the marker is no package. The two signal objects ask an import target to bring its imported
// groups and protection plans to its own format; the tool never reads them back. Every fixed
// object is a composite whose "Is" is its class name and whose "ID" is the unsigned 32-bit key 1
// of that class, so writing one again overwrites it. Each call blocks until the data store has
// answered and throws the store's Common::Error. Main thread only.
#include "common/string.h"
#include "dml/api/synchronous_data_store.h"
#include "migration/copy/store.h"

#include <memory>

namespace Dml::Migration {

inline constexpr const char* PackageMarkerClass = "Vornic11::KRV::Data";
inline constexpr const char* GroupUpgradeRequestClass = "RequestForGroupUpgradeFromVornic11";
inline constexpr const char* UpgradePingClass = "PingForUpgradeFromVornic11";
// A server holding objects of this class is of the current generation.
inline constexpr const char* CurrentGenerationClass = "Msp::Agent::Dto::Configuration";

// The connection string of the package at the path: "sqlite-v2://<path>".
Common::String MakeDataPackageConnectionString(const Common::String& path);

// The fixed object of the class: "Is" = the class, "ID" = 1 marked as the class's primary key.
Por::Unit MakeFixedObject(const char* className);

// Each works through the store's data store (the forms over a data store do the work).
void WritePackageMarker(const std::shared_ptr<Store>& store);
bool IsValidDataPackage(const std::shared_ptr<Store>& store);
bool IsPreviousGenerationServer(const std::shared_ptr<Store>& store);
void WriteGroupUpgradeRequest(const std::shared_ptr<Store>& store);
void WriteUpgradePing(const std::shared_ptr<Store>& store);

void WritePackageMarker(const Dml::SynchronousDataStore& store);
// At least one object matches {"Is" = the marker class, "ID" = unsigned 32-bit 1}.
bool IsValidDataPackage(const Dml::SynchronousDataStore& store);
// No object of the current generation's class is stored.
bool IsPreviousGenerationServer(const Dml::SynchronousDataStore& store);
void WriteGroupUpgradeRequest(const Dml::SynchronousDataStore& store);
void WriteUpgradePing(const Dml::SynchronousDataStore& store);

}  // namespace Dml::Migration
