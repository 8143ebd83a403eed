/*
 * Answers questions about services from a constant table in which a row's position is its protocol
 * index. A component id leads to a row directly, and a pipe name leads first to an id, through a
 * word search, and then to a row. Versions come from the registry key and value names in that row,
 * with a default when the read fails. A failed lookup returns an error and leaves the out
 * parameter as it was.
 */
#include "connectivity/service_table.h"

#include "common/string.h"
#include "common/trace.h"
#include "connectivity/packet_processor.h"
#include "xml/registry/registry.h"
#include "xml/registry/registry_helpers.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

namespace Connectivity {

namespace {

// One row per protocol index.
const ServiceTableRow Services[ServiceCount] = {
    {33, "cms", u"KRV", u"Software\\Corvane\\KRV\\Settings", u"KRVProtocolVersion",
     u"KRVPipeVersion", 2, 1, 2},
    {35, "vov", u"VOV", u"Software\\Corvane\\Tallowbrook\\Settings", u"VOVProtocolVersion",
     u"VOVPipeVersion", 2, 1, 2},
    {34, "ss", u"WQT", u"Software\\Corvane\\Tallowbrook\\WQT\\Settings", u"WQTProtocolVersion",
     u"WQTPipeVersion", 2, 1, 2},
    {39, "console_test_automation", u"ConsoleTestAutomation",
     u"Software\\Corvane\\TallowbrookConsole\\Settings", u"ConsoleTestAutomationProtocolVersion",
     u"ConsoleTestAutomationPipeVersion", 2, 1, 2},
    {42, "yukt", u"YUKT", u"Software\\Corvane\\Tallowbrook\\YUKT\\Settings",
     u"YUKTProtocolVersion", u"YUKTPipeVersion", 2, 2, 2},
    {43, "srv_proc", u"ServiceProcess",
     u"Software\\Corvane\\Tallowbrook\\CommonComponents\\ServiceProcess\\Settings",
     u"ServiceProcessProtocolVersion", u"ServiceProcessPipeVersion", 3, 2, 2},
    {45, "zold", u"ZOLD", u"Software\\Corvane\\ZOLD\\Settings", u"ZOLDProtocolVersion",
     u"ZOLDPipeVersion", 3, 2, 2},
    {46, "dml_host", u"DML", u"Software\\Corvane\\Tallowbrook\\Settings", u"DMLProtocolVersion",
     u"DMLPipeVersion", 3, 2, 2},
    {49, "guest_service", u"GuestServiceProtocol", u"Software\\Corvane\\GuestService\\Settings",
     u"GuestServiceProtocolVersion", u"GuestServicePipeVersion", 3, 2, 2},
};

// The order in which pipe names are searched for the words: it decides between names that
// hold several of them.
const int PipeWordOrder[ServiceCount] = {35, 33, 34, 39, 42, 45, 43, 46, 49};

// Must match the ComponentId of the "dml_host" row, since GetPipeVersion compares ids with it.
constexpr int DmlHostId = 46;
// Caps registry values and table defaults alike in GetPipeVersion.
constexpr uint16_t MaxPipeVersion = 3;

// The tag is passed in so that the error carries the line of the lookup that failed, not of this
// helper.
Common::Error UnknownComponent(Common::LineTag tag) {
    return Common::Error(ErrorConnectivity, "Cannot find a component with ID '{0}'.", tag);
}

// Null for an unknown id. The result points into Services itself, which GetProtocolIndex relies on
// for its subtraction.
const ServiceTableRow* FindRow(int componentId) {
    for (const ServiceTableRow& row : Services)
        if (row.ComponentId == componentId)
            return &row;
    return nullptr;
}

// A missing value is no failure: the default is used and said in a debug trace.
uint16_t ReadVersion(const char16_t* key, const char16_t* valueName, uint16_t fallback) {
    Common::String text;
    const Common::Error error =
        RegistryReadValue(Common::HiveLocalMachine, key, valueName, text, false);
    // Every failed read takes this path, whatever its cause, so callers get a version in any case
    // and no error.
    if (!error.IsSuccess()) {
        const std::string line = "Version not found at " + Common::ToUtf8(key) + "\\" +
                                 Common::ToUtf8(valueName) + ". Using default '" +
                                 std::to_string(fallback) + "' version.";
        Common::TraceMessageAscii(1, 0xAF, 0, line.c_str());
        return fallback;
    }
    // Stream extraction: leading blanks skipped, no digits give 0, too large gives the maximum.
    std::istringstream in(Common::ToUtf8(text));
    uint16_t version = 0;
    in >> version;
    // Extraction stops at the first character that is not part of the number, so "2.5" gives 2. No
    // range is applied here; that is left to the callers.
    return version;
}

}  // namespace

const ServiceTableRow& GetServiceTableRow(unsigned index) {
    // An index past the end gets the last row instead of reading outside the table: 9 becomes 8.
    return Services[std::min<unsigned>(index, ServiceCount - 1)];
}

Common::Error AcquireCurrentServiceID(int& id) {
    // No operation of this program sets the current service id: it stays unset.
    const int current = -1;
    if (current == -1)
        return Common::Error(ErrorConnectivity, "Can't detect service module type",
                             COMMON_LINE_TAG);
    id = current;
    return Common::Error();
}

Common::Error GetProtocolIndex(int componentId, unsigned& index) {
    const ServiceTableRow* row = FindRow(componentId);
    if (!row)
        return UnknownComponent(COMMON_LINE_TAG);
    // The distance from the start of the table is the index: id 34 is in the third row and gives
    // 2. Reordering the rows would therefore change the protocol indexes.
    index = static_cast<unsigned>(row - Services);
    return Common::Error();
}

Common::Error GetProtocolName(int componentId, Common::String& name) {
    unsigned index = 0;
    Common::Error error = GetProtocolIndex(componentId, index);
    if (error.IsSuccess())
        name = Services[index].ProtocolName;
    return error;
}

Common::Error GetProtocolVersion(int componentId, uint16_t& version) {
    unsigned index = 0;
    Common::Error error = GetProtocolIndex(componentId, index);
    // The version is passed on as read; the row's lowest and highest protocol versions are not
    // applied here.
    if (error.IsSuccess())
        version = ReadVersion(Services[index].RegistryKey, Services[index].ProtocolVersionValue,
                              1);
    return error;
}

Common::Error GetServiceIdFromPipeName(const char* pipeName, int& id) {
    // A null name becomes an empty one, which holds none of the words and so ends in the
    // unknown-component error.
    const std::string name = pipeName ? pipeName : "";
    for (int candidate : PipeWordOrder) {
        // The word may stand anywhere in the name, and case matters. A name such as "class_cms"
        // holds both "ss" and "cms" and gives 33, because 33 is tried before 34. FindRow is used
        // without a null check, so each id in PipeWordOrder must have a row in Services.
        if (name.find(FindRow(candidate)->PipeWord) != std::string::npos) {
            id = candidate;
            return Common::Error();
        }
    }
    return UnknownComponent(COMMON_LINE_TAG);
}

Common::Error GetPipeVersion(const char* pipeName, uint16_t& version) {
    int id = 0;
    Common::Error error = GetServiceIdFromPipeName(pipeName, id);
    if (!error.IsSuccess())
        return error;
    // Decided before the registry is read, so neither an installed value nor the row's default of
    // 3 has an effect for this service.
    if (id == DmlHostId) {
        version = 2;
        return Common::Error();
    }
    // Not null, because the id was just taken from a row of the table.
    const ServiceTableRow* row = FindRow(id);
    // Only the upper end is limited: a registry value of 7 becomes 3, while text without digits
    // gives 0 and stays 0.
    version = std::min(ReadVersion(row->RegistryKey, row->PipeVersionValue,
                                   row->DefaultPipeVersion),
                       MaxPipeVersion);
    return Common::Error();
}

}  // namespace Connectivity
