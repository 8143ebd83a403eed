#pragma once
// CMSDB::PostgreSQL::TypeMap: the OIDs, on the connected server, of the ten server types the
// client classes convert, and the way back from an OID to its type. A connection builds one when
// it opens and shares it (std::shared_ptr) with every recordset it makes; a map never changes
// after construction, so a reload makes a new one and older recordsets keep theirs. Immutable,
// so any thread may read it.
#include <cstdint>
#include <vector>

namespace CMSDB::PostgreSQL {

class TypeMap {
public:
    // The ten types in the order of the type-map query; None stands for any other type.
    enum TypeIndex : uint32_t {
        Bigint = 0,
        Bit = 1,
        Bytea = 2,
        Float = 3,
        Int = 4,
        Interval = 5,
        Text = 6,
        Timestamp = 7,
        Uuid = 8,
        Varchar = 9,
        None = 10,
    };
    static constexpr uint32_t TypeCount = 10;

    // OID i belongs to TypeIndex i; missing entries are 0, extra ones are ignored. A repeated OID
    // maps to its later index; OID 0 maps to None.
    explicit TypeMap(const std::vector<uint32_t>& oids);

    // The OID of a type; 0 (with an assertion report) for an index outside 0 to 9.
    uint32_t GetOid(TypeIndex index) const;
    // The type of an OID, None when it is none of the ten.
    TypeIndex GetTypeIndex(uint32_t oid) const;

private:
    std::vector<uint32_t> Oids;
};

}  // namespace CMSDB::PostgreSQL
