#pragma once
// The table schemas of a relational store, built from the "schema" values of its connection
// string when the store is created: one schema per mapped table that is not only a join source,
// with the nested schemas of its Unit, Dictionary and Array columns and its blob pattern. The
// map is filled on the creating thread and only read afterwards; it holds no lock.
#include "common/string.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/object_table_schema.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Relational {

// Object type to schema, in the order of the "schema" values (ascending text order), so that
// every walk over the tables (the first table, the default table, the blob patterns) comes out
// the same on every run.
class ObjectTableSchemaMap {
public:
    using Entry = std::pair<std::string, std::shared_ptr<ObjectTableSchema>>;

    // A schema for an object type already present replaces it and takes the later place.
    void Set(const std::string& objectType, std::shared_ptr<ObjectTableSchema> schema);
    // Null when none.
    std::shared_ptr<ObjectTableSchema> Find(const std::string& objectType) const;

    std::vector<Entry>::const_iterator begin() const { return Entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return Entries.end(); }
    size_t size() const { return Entries.size(); }
    bool empty() const { return Entries.empty(); }

private:
    std::vector<Entry> Entries;
};

// Protocol is "rel-sqlite" or "rel-postgres". Throws the "schema" lookup's 0x01290005, 0x01290005
// "Could not found any tables or views." for no table, the mapping errors (0x0129001C,
// 0x01290023, 0x01290018), the key check's 0x01290018 and the blob patterns' 0x01290016.
ObjectTableSchemaMap CreateObjectTableSchema(const Common::String& protocol,
                                             const ParsedConnectionString& connection);

// Each schema of the map once, its nested schemas too: the map's in its order, then each nested
// one after the schemas found before it (breadth first).
std::vector<const ObjectTableSchema*> EverySchema(const ObjectTableSchemaMap& schemas);

// The names of the tables the schemas map (EverySchema's), each once, as the mapping spells them.
std::vector<std::string> MappedTableNames(const ObjectTableSchemaMap& schemas);

// The schema of the table from its record among the related ones (an empty record when it is
// missing), with its nested schemas down to level 8; Unit columns lead one level deeper.
std::shared_ptr<ObjectTableSchema> BuildObjectTableSchema(const Common::String& protocol,
                                                          const std::string& tableName,
                                                          bool isView, TableMappings& related,
                                                          int level);

}  // namespace Dml::Relational
