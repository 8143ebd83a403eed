#pragma once
// The residential-address upgrade of an import: every machine object of a store
// ("MachineManagement::Machine") lends the addresses in its "Info"."ResidentialAddresses" to the
// instances it hosts ("InstanceManagement::Instance" whose "HostID" is the machine's "ID"), as
// lower-case hexadecimal texts in their "Parameters" under "ResidentialAddressV4" and
// "ResidentialAddressV6". All machines are read by one report and every instance is changed by
// one batch of update-by-pattern operations, so the store sees one write. Runs on the caller's
// thread and blocks until the store has answered; nothing is traced.
#include "dml/api/synchronous_data_store.h"
#include "migration/copy/store.h"
#include "por/unit/mutable_unit.h"

#include <memory>

namespace Dml::Migration::Instance {

// Reads every machine of the store and creates the batch: one update per machine (by ID, the
// last machine delivered with an ID wins), even a batch without operations when there is no
// machine. A machine without a readable "ID", an address that is not a text or an address list
// that is not an array throws Common::Error (0x00FA0018 "Failed to convert unit at '{0}'" with
// the unit's path, or the POR access error) before anything is written.
void UpgradeResidentialAddresses(const Dml::SynchronousDataStore& store);
// The same over the store's post office and object registry.
void UpgradeResidentialAddresses(const std::shared_ptr<Store>& store);

// The patch for the instances of one machine: "Parameters" holding a dictionary whose
// "ResidentialAddressV4" and "ResidentialAddressV6" arrays (present only when some address
// gives them a value) hold the hexadecimal bytes of each address in the list's order. A text
// with ":" is read as IPv6, any other as IPv4; a text that is not an address gives an empty
// value. An absent list gives an empty dictionary.
Por::Unit MakeResidentialAddressPatch(const Por::ConstUnit& addresses);

}  // namespace Dml::Migration::Instance
