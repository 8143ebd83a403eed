#include "db/postgresql/type_map.h"

#include "common/assertion.h"

namespace CMSDB::PostgreSQL {

TypeMap::TypeMap(const std::vector<uint32_t>& oids) : Oids(TypeCount, 0) {
    for (uint32_t i = 0; i < TypeCount && i < oids.size(); ++i) {
        Oids[i] = oids[i];
        // OID 0 means "no type" in parameters; it must never look like one of the ten.
        if (oids[i] != 0)
            Index[oids[i]] = i;
    }
}

uint32_t TypeMap::GetOid(TypeIndex index) const {
    if (index >= TypeCount) {
        COMMON_ASSERT(index < TypeCount);
        return 0;
    }
    return Oids[index];
}

TypeMap::TypeIndex TypeMap::GetTypeIndex(uint32_t oid) const {
    const auto found = Index.find(oid);
    return found == Index.end() ? None : static_cast<TypeIndex>(found->second);
}

}  // namespace CMSDB::PostgreSQL
