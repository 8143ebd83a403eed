/*
 * Answers an interface list from a fixed table: a linear search by service id, after which each
 * listed interface id is expanded into a full entry.
 */
#include "ipc/binding/calls/rtm_metadata.h"

#include <initializer_list>

namespace Binding {
namespace {

struct LegacySchema {
    uint32_t ServiceId;
    // Refers to its elements without owning them; the arrays behind LegacySchemas last as long as
    // that static table, while those of a LegacySchema local to a function would be gone on
    // return.
    std::initializer_list<uint32_t> Interfaces;
};

// The service-calls manager (198) comes first in every list.
const LegacySchema LegacySchemas[] = {
    {33, {198, 132, 157, 179, 143, 130, 182, 205, 177, 131, 145, 164, 171, 160, 176, 153, 161,
          146, 154}},
    {34, {198, 132, 178, 145, 143, 179, 144, 182, 205, 146, 161, 154, 206, 149}},
    {35, {198, 132, 178, 143, 144, 145, 162, 129, 179, 182, 192, 167, 205, 202, 161, 149, 163,
          146, 189, 196, 154, 200, 207, 212, 213, 206, 217, 187}},
    {43, {198}},
    {46, {198}},
};

}  // namespace

Common::Error GetRTMSchema(uint32_t serviceId,
                           std::vector<ServiceManagement::InterfaceInfo>& schema) {
    for (const LegacySchema& legacy : LegacySchemas) {
        if (legacy.ServiceId != serviceId)
            continue;
        schema.clear();
        // Service 43, for example, yields the single entry {198, 1, 1, 0}.
        for (uint32_t id : legacy.Interfaces)
            schema.push_back(ServiceManagement::InterfaceInfo{id, 1, 1, 0});
        return Common::Success;
    }
    return Common::Error(ErrorNoServiceRoute, COMMON_LINE_TAG);
}

}  // namespace Binding
