/*
 * Carries machine addresses over to instances in two phases that share a map keyed by machine ID
 * and one kept error. The report callback fills the map; once the report has returned without a
 * kept error, each entry becomes a class-and-host pattern with a patch, and the finished batch
 * goes to the store in a single Create. Converting address texts happens between the two phases,
 * so a bad address throws while nothing has been written yet.
 */
#include "migration/import/residential_address.h"

#include "common/ip_address.h"
#include "dml/store/operation_batch_builder.h"
#include "migration/export/class_conversions.h"
#include "migration/import/event_subject_reader.h"
#include "migration/copy/value_constraints.h"
#include "serialize/por_deserializer.h"

#include <netinet/in.h>

#include <map>
#include <optional>

namespace Dml::Migration::Instance {
namespace {

const char* const ResidentialMachineClass = "MachineManagement::Machine";
const char* const ResidentialInstanceClass = "InstanceManagement::Instance";
const char16_t* const ResidentialKeyV4 = u"ResidentialAddressV4";
const char16_t* const ResidentialKeyV6 = u"ResidentialAddressV6";

// A composite carrying the String trait "Is" with the class name.
Por::Unit MakeResidentialClassPattern(const char* className) {
    Por::Unit pattern;
    Por::Detail::IsConstraint isClass(className);
    pattern.ApplyConstraint(&isClass);
    return pattern;
}

// The address element as UTF-8 text; anything but a String is a conversion failure of the
// element's path.
std::string ReadResidentialAddressText(const Por::ConstUnit& element) {
    try {
        return Por::Serialization::ReadRootString(element);
    } catch (const Common::Error& cause) {
        // The outer error names the path of the element and the cause stays attached as its
        // sub-error, so neither is lost.
        Common::Error error = Por::MakeFailedToConvertError(element.GetPath());
        error.SetSubError(cause);
        Common::ThrowError(error);
    }
}

}  // namespace

Por::Unit MakeResidentialAddressPatch(const Por::ConstUnit& addresses) {
    // All IPv4 values come before all IPv6 values (key order), each kind in list order.
    InstanceParametersMap parameters;
    if (addresses.IsValid()) {
        const uint64_t count = addresses.GetArraySize();
        for (uint64_t index = 0; index < count; ++index) {
            // Elements are reached by relative path: a list of two is read as ".0" and ".1".
            const Por::ConstUnit element =
                addresses.ChildByPath(u"." + Common::FromUtf8(std::to_string(index)));
            const std::string text = ReadResidentialAddressText(element);
            const bool v6 = text.find(':') != std::string::npos;
            const std::vector<uint8_t> bytes =
                Common::ParseIpAddress(v6 ? AF_INET6 : AF_INET, text);
            // Addresses of one kind share a key, so the map type has to keep equal keys in
            // insertion order; with unique keys only the first address of each kind would survive.
            parameters.emplace(v6 ? ResidentialKeyV6 : ResidentialKeyV4,
                               Common::FromUtf8(Common::BytesToHexString(bytes)));
        }
    }
    // The factory is dereferenced here, so a list unit that has none falls back to the default
    // one.
    Por::Construction::UnitFactory& factory =
        addresses.GetFactory() ? *addresses.GetFactory() : *Por::GetDefaultUnitFactory();
    Por::Construction::UnitPtr dictionary = MakeParametersDictionary(parameters, factory);
    Por::Unit patch;
    patch.Child("Parameters").PutUnit(dictionary);
    return patch;
}

void UpgradeResidentialAddresses(const Dml::SynchronousDataStore& store) {
    // The address lists by machine ID. A failure inside the reader is kept and thrown once the
    // report has ended, so that it never travels through the post office's delivery thread.
    std::map<Common::Guid, Por::Unit> machines;
    std::optional<Common::Error> readFailure;
    // Only the first callback is set, because a report delivers through OnSubject and the other
    // three serve subscriptions. The lambda captures locals by reference, which holds as long as
    // Report delivers nothing after it returns.
    Dml::EventSubjectReader reader(
        [&machines, &readFailure](Por::ConstUnit machine) {
            // After the first failure the remaining machines are skipped, so the error thrown
            // later is the first one met.
            if (readFailure)
                return;
            try {
                const Por::ConstUnit addresses =
                    machine.Child("Info").Child("ResidentialAddresses");
                const Common::Guid id = Por::Util::GetValue<Common::Guid>(machine.Child("ID"));
                // The delivered handle ends with this call, so the map keeps a Por::Unit made from
                // it. A machine without a list still gets an entry, and so an update with an empty
                // dictionary.
                machines[id] = addresses.IsValid() ? Por::Unit(addresses) : Por::Unit();
            } catch (const Common::Error& error) {
                readFailure = error;
            }
        },
        nullptr, nullptr, nullptr);

    const Por::Unit machinePattern = MakeResidentialClassPattern(ResidentialMachineClass);
    Dml::ViewSpec machineSpec;
    machineSpec.Pattern = machinePattern.ShareUnit();
    store.Report(Core::EntryPoint(COMMON_LINE_TAG), machineSpec, reader);
    if (readFailure)
        Common::ThrowError(*readFailure);

    Dml::Operation::BatchBuilder batch;
    for (const auto& [id, addresses] : machines) {
        const Por::Unit patch = MakeResidentialAddressPatch(Por::Unit(addresses));
        // Class and host ID are matched together, so one operation covers however many instances
        // the machine hosts, including none.
        Por::Unit pattern = MakeResidentialClassPattern(ResidentialInstanceClass);
        Por::Construction::UnitPtr host = pattern.GetFactory()->CreateGuid(id);
        pattern.Child("HostID").PutUnit(host);
        batch.AddUpdateByPattern(Por::View::SafeUnitHolder(Por::ConstUnit(pattern)),
                                 Por::View::SafeUnitHolder(Por::ConstUnit(patch)));
    }
    const std::shared_ptr<Por::Construction::Unit> operations = batch.Finish();
    store.Create(*operations);
}

void UpgradeResidentialAddresses(const std::shared_ptr<Store>& store) {
    // The temporary data store works through raw pointers into the store, which the caller's
    // shared pointer must keep alive until the call returns.
    UpgradeResidentialAddresses(
        Dml::SynchronousDataStore(&store->GetPostOffice(), &store->GetObjectRegistry()));
}

}  // namespace Dml::Migration::Instance
