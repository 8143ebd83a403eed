/*
 * Builds typed objects in memory, writes them into SQLite stores and reads them back as text that
 * tests can compare. ExportObject collects the properties of one object through chained setters,
 * and WriteExportObjects turns a list of them into create operations that run as one batch against
 * the store a connection string names. The Scenario functions supply the fixed input; its
 * identifiers refer to one another, and the tests' object counts depend on it, so a change here
 * has to be carried into those expectations. WriteKrvRegistryValue points a tool at the written
 * database, and DumpExportClass gives a text that does not depend on read order or time stamps.
 */
#pragma once
// The databases of a stopped previous-generation server for the export tests: the server's own
// object database ("sqlite-v2") with protection plans, the SQLite v1 file "corvane_cms" with its
// machines, instances, aspects, groups and locations, and the registry value that names the
// object database. Objects are written straight through the stores of their protocols.
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/store/object_store_batch.h"
#include "dml/api/synchronous_data_store.h"
#include "dml/store/store_creation.h"
#include "migration/copy/objects_handler.h"
#include "migration/copy/value_constraints.h"
#include "por/unit/key_marks.h"
#include "por/unit/mutable_unit.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace MigrationTest {

// A GUID from its text form.
inline Common::Guid ExportGuid(const char* text) {
    Common::Guid guid{};
    Common::TextToGuid(guid, text);
    return guid;
}

// An object of the class whose key property (a GUID, or the composite "Key") is marked as the
// class's primary key; fill adds the rest.
class ExportObject {
public:
    // The "Is" trait carries the class name; DumpExportClass later selects objects by a constraint
    // on that same name. The pointer is kept as it is, so the text must outlive the object, as a
    // string literal does.
    explicit ExportObject(const char* className) : ClassName(className) {
        Object.GetTrait("Is").AssignText(className);
    }
    ExportObject& Guid(const char16_t* path, const char* text) {
        return Put(path, Factory.CreateGuid(ExportGuid(text)));
    }
    ExportObject& U32(const char16_t* path, uint32_t value) { return Put(path, Factory.CreateUInt32(value)); }
    ExportObject& I64(const char16_t* path, int64_t value) { return Put(path, Factory.CreateInt64(value)); }
    ExportObject& Text(const char16_t* path, const char16_t* value) {
        return Put(path, Factory.CreateString(value));
    }
    ExportObject& Texts(const char16_t* path, std::initializer_list<const char16_t*> values) {
        // The array is assembled in a handle of its own and then handed to Put as a unit. Order
        // and duplicates are kept: {b, a, b} becomes three elements in that order.
        Por::Unit array(Factory.CreateArray());
        for (const char16_t* value : values)
            array.GetArrayValue().PushBack(Factory.CreateString(value));
        return Put(path, array.CopyUnit());
    }
    ExportObject& Blob(const char16_t* path, const std::string& bytes) {
        // The blob is built from the iterator range, so its length comes from the string and a
        // zero byte would not end it.
        return Put(path, Factory.CreateBlob(Por::Blob(bytes.begin(), bytes.end())));
    }
    // Marks the property as the primary key of the class.
    ExportObject& Key(const char16_t* path) {
        // The callers put the property before they mark it. For a composite key the parts go in
        // first, as with ".Key.ID" and ".Key.HostID", and then their parent ".Key" is marked.
        Por::Unit key = Object.ChildByPath(path);
        // The trait on the key is titled with the name of the object's own class, which ties the
        // key to that class.
        Por::SetTypeTrait(key, Por::Title(std::string(ClassName)));
        return *this;
    }
    const Por::Unit& Get() const { return Object; }

private:
    ExportObject& Put(const char16_t* path, Por::Construction::UnitPtr value) {
        // Paths such as ".Info.Role" are put without any earlier call for ".Info", so the setters
        // rely on ChildByPath to supply the levels in between.
        Object.ChildByPath(path).PutUnit(value);
        return *this;
    }

    // Not owned; see the constructor for the lifetime it needs.
    const char* ClassName;
    // A reference member rules out assignment, but objects can still be copied or moved into a
    // vector, which is what the scenario lists do.
    Por::Construction::UnitFactory& Factory = *Por::GetDefaultUnitFactory();
    // Starts as a composite so that properties can be hung below it.
    Por::Unit Object{Por::CompositeUnit};
};

// Writes the objects into the store of the connection string in one batch; false on failure.
inline bool WriteExportObjects(const Common::String& connectionString,
                               const std::vector<ExportObject>& objects, std::string* failure) {
    auto repository = Dml::CreateStaticProtocolsRepository();
    auto type = repository->CreateObjectStoreType(connectionString, Common::String());
    // A null type is reported through failure, which is written without a check and so must point
    // to a string.
    if (!type) {
        *failure = "no store type";
        return false;
    }
    auto patterns = Dml::CreateUnitMatchPatternFactory();
    auto store = type->CreateObjectStore(*patterns, "");
    // The operations are gathered first and executed together below, so the objects go to the
    // store in a single call.
    Dml::ObjectStoreOperations operations;
    for (const ExportObject& object : objects)
        operations.push_back(Dml::MakeCreateObjectOperation(object.Get()));
    // The batch hands back its error as a value. On success failure is left as the caller had it.
    const Common::Error error = Dml::ExecuteObjectStoreBatch(operations, *store);
    if (!error.IsSuccess())
        *failure = Common::ToUtf8(error.GetMessage());
    return error.IsSuccess();
}

// Scenario objects of the previous-generation server.
inline constexpr const char* ScenarioMachines[] = {"6C1F6E1A-0000-4000-8000-000000000001",
                                                   "6C1F6E1A-0000-4000-8000-000000000002",
                                                   "6C1F6E1A-0000-4000-8000-000000000003"};

inline std::vector<ExportObject> ScenarioPlans() {
    std::vector<ExportObject> plans;
    const char* ids[] = {"2A1B0000-0000-4000-8000-000000000001", "2A1B0000-0000-4000-8000-000000000002",
                         "2A1B0000-0000-4000-8000-000000000003"};
    // Paired with ids by index: the first two plans have origin 2 and the third has 0. Their time
    // stamps are i + 1, so 1, 2 and 3.
    const uint32_t origins[] = {2, 2, 0};
    // The setters return an lvalue reference to the temporary; std::move lets push_back take the
    // object over instead of copying it. The temporary lives until the end of the full expression,
    // so the chain is valid.
    for (int i = 0; i < 3; ++i)
        plans.push_back(std::move(ExportObject("Dovo::Dto::ProtectionPlan")
                                      .Guid(u".ID", ids[i])
                                      .Key(u".ID")
                                      .U32(u".Origin", origins[i])
                                      .I64(u".DmlTimeStamp", i + 1)));
    return plans;
}

inline std::string ScenarioRemovablePacket() {
    // The three escaped bytes are the UTF-8 byte order mark. The "<" right after them is no
    // hexadecimal digit, so it ends the last escape; a letter from a to f there would be swallowed
    // by it.
    return "\xEF\xBB\xBF<XML_SERIALIZER><SerializedObject version=\"12\"><Behavior>2</Behavior>"
           "<AssignedDrives><vector><item>E:</item></vector></AssignedDrives>"
           "<MediaPoolID>pool</MediaPoolID><LibraryID>lib</LibraryID></SerializedObject>"
           "</XML_SERIALIZER>";
}

inline std::vector<ExportObject> ScenarioCmsObjects() {
    std::vector<ExportObject> objects;
    // The three machines differ in shape: the first has a role and one address, the second has
    // unsorted addresses with a repeated "b" and no role, and the third has no ".Info" properties
    // at all.
    objects.push_back(std::move(ExportObject("MachineManagement::Machine")
                                    .Guid(u".ID", ScenarioMachines[0]).Key(u".ID")
                                    .U32(u".Info.Role", 1)
                                    .Texts(u".Info.ResidentialAddresses", {u"10.0.0.1"})
                                    .Text(u".MachineAddress", u"server")));
    objects.push_back(std::move(ExportObject("MachineManagement::Machine")
                                    .Guid(u".ID", ScenarioMachines[1]).Key(u".ID")
                                    .Texts(u".Info.ResidentialAddresses", {u"b", u"a", u"b"})
                                    .Text(u".MachineAddress", u"a")));
    objects.push_back(std::move(ExportObject("MachineManagement::Machine")
                                    .Guid(u".ID", ScenarioMachines[2]).Key(u".ID")
                                    .Text(u".MachineAddress", u"host3")));
    // Four instances on three machines. The tests see four copied but count three in the finished
    // package, so adding or removing one changes both numbers.
    struct Instance {
        const char* Id;
        const char* Host;
        uint32_t Type;
    } instances[] = {{"5E000000-0000-4000-8000-000000000001", ScenarioMachines[0], 14},
                     {"B7A68552-D940-4781-B4CD-95F178DA7B2C", ScenarioMachines[0], 1},
                     {"5E000000-0000-4000-8000-000000000003", ScenarioMachines[1], 4},
                     {"5E000000-0000-4000-8000-000000000004", ScenarioMachines[2], 4}};
    for (const Instance& instance : instances)
        objects.push_back(std::move(ExportObject("InstanceManagement::Instance")
                                        .Guid(u".ID", instance.Id).Key(u".ID")
                                        .Guid(u".HostID", instance.Host)
                                        .U32(u".Type", instance.Type)
                                        .U32(u".State", 2)
                                        .Texts(u".Parameters.Type", {u"kvm"})));
    // The aspects belong to the last two instances: i = 0 pairs the identifier ending in 3 with
    // ScenarioMachines[1], and i = 1 pairs the one ending in 4 with ScenarioMachines[2], the same
    // hosts the instances name.
    for (int i = 0; i < 2; ++i)
        objects.push_back(std::move(ExportObject("InstanceManagement::InstanceAspect")
                                        .Guid(u".Key.ID", i ? "5E000000-0000-4000-8000-000000000004"
                                                            : "5E000000-0000-4000-8000-000000000003")
                                        .Guid(u".Key.HostID", ScenarioMachines[i + 1])
                                        .Key(u".Key")
                                        .U32(u".Type", 4)
                                        .U32(u".State", 5)
                                        .U32(u".BackupState", 1)));
    const char* groups[] = {"00000000-0000-0000-0000-111111111111",
                            "6A000000-0000-4000-8000-000000000002",
                            "6A000000-0000-4000-8000-000000000003"};
    // The groups share one name, so the identifier alone tells them apart.
    for (const char* group : groups)
        objects.push_back(std::move(ExportObject("GroupManagement::Group")
                                        .Guid(u".ID", group).Key(u".ID")
                                        .Text(u".Name", u"group")));
    // Locations are keyed by ".LocationID" instead of ".ID". This one carries the settings packet
    // as a blob; the next has a plain URI and no packet.
    objects.push_back(std::move(ExportObject("LocationManagement::CentralizedLocation")
                                    .Guid(u".LocationID", "70C00000-0000-4000-8000-000000000001")
                                    .Key(u".LocationID")
                                    .Guid(u".Host", ScenarioMachines[1])
                                    .Blob(u".Location.Settings.RemovableSettings",
                                          ScenarioRemovablePacket())));
    objects.push_back(std::move(ExportObject("LocationManagement::CentralizedLocation")
                                    .Guid(u".LocationID", "70C00000-0000-4000-8000-000000000002")
                                    .Key(u".LocationID")
                                    .Guid(u".Host", ScenarioMachines[2])
                                    .Text(u".LocationUri", u"old")));
    return objects;
}

// The registry file of the emulated local-machine root below root, holding the value.
inline void WriteKrvRegistryValue(const std::string& root, const std::string& value,
                                  const std::string& type = "TString") {
    // The root must exist already, because mkdir makes one level at a time. Results are ignored so
    // that repeated calls over the same root work.
    const std::string etc = root + "/etc";
    ::mkdir(etc.c_str(), 0700);
    ::mkdir((etc + "/Corvane").c_str(), 0700);
    // Opening the stream truncates the file, so each call replaces the previous value. The stream
    // is a temporary and is closed at the end of the statement, before a tool started afterwards
    // reads the file. The value enters the XML unescaped and must not contain markup characters.
    std::ofstream(etc + "/Corvane/KRV.config", std::ios::binary)
        << "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
           "<registry name=\"KRV\">\r\n"
           "\t<key name=\"Settings\">\r\n"
           "\t\t<value name=\"KrvDmlDbProtocol\" type=\""
        << type << "\">\"" << value
        << "\"</value>\r\n"
           "\t</key>\r\n"
           "</registry>\r\n";
}

// The objects of the class in the store, each dumped without its time stamp, sorted.
inline std::string DumpExportClass(const Dml::SynchronousDataStore& data, const char* className) {
    Por::Unit pattern;
    // The pattern is given the address of this local, which stays alive until the function returns
    // and so throughout the query.
    Por::Detail::IsConstraint isClass(className);
    pattern.ApplyConstraint(&isClass);
    std::vector<std::shared_ptr<Por::Construction::Unit>> objects;
    // The reader fills the vector it was given while Report runs; the objects are used only after
    // that call.
    Dml::ObjectsReader reader(*Por::GetDefaultUnitFactory(), objects);
    data.Report(Core::EntryPoint(), Dml::ViewSpec{pattern.ShareUnit(), nullptr}, reader);
    std::vector<std::string> dumps;
    for (const auto& object : objects) {
        Por::Unit handle(object);
        // The time stamp is removed before the text is made, otherwise two runs over equal data
        // would give different dumps.
        handle.Child("DmlTimeStamp").Remove();
        dumps.push_back(handle.ToUtf8Text());
    }
    // Sorting the finished texts makes the result independent of the order in which the store
    // reports objects.
    std::sort(dumps.begin(), dumps.end());
    // The heading is written even for a class without objects, so a missing class still shows in a
    // comparison.
    std::string text = std::string("== ") + className + "\n";
    for (const std::string& dump : dumps)
        text += dump;
    return text;
}

}  // namespace MigrationTest
