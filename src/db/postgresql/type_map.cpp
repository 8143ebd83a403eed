#include "db/postgresql/type_map.h"

#include "common/assertion.h"

namespace CMSDB::PostgreSQL {

TypeMap::TypeMap(const std::vector<uint32_t>& oids) : Oids(TypeCount, 0) {
    for (uint32_t i = 0; i < TypeCount && i < oids.size(); ++i)
        Oids[i] = oids[i];
}

uint32_t TypeMap::GetOid(TypeIndex index) const {
    if (index >= TypeCount) {
        COMMON_ASSERT(index < TypeCount);
        return 0;
    }
    return Oids[index];
}

// Asked for every value a row carries: ten numbers side by side are searched faster than a tree.
// The search runs from the end, so that a repeated OID answers its later index.
TypeMap::TypeIndex TypeMap::GetTypeIndex(uint32_t oid) const {
    // OID 0 means "no type" in parameters; it must never look like one of the ten.
    if (oid == 0)
        return None;
    for (uint32_t i = TypeCount; i-- > 0;)
        if (Oids[i] == oid)
            return static_cast<TypeIndex>(i);
    return None;
}

}  // namespace CMSDB::PostgreSQL
