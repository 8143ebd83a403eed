#pragma once
// The statement builder of one mapped table: writes the SQL of the seven statements the
// relational store runs against the table (read, create, update and delete by key; delete,
// count and select by pattern) in the dialect of the store's protocol, fills the binding list of
// their numbered parameters, and prepares a command with every value bound in the database type
// of its column. Owned by its table schema (shared) and immutable after construction: any number
// of threads may build statements at once, each with its own binding list and connection.
#include "common/error.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/api/report_specification.h"
#include "dml/relational/bind_value_node.h"
#include "dml/relational/object_table_schema.h"
#include "por/unit/const_unit.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Data {
class Command;
class Connection;
}  // namespace Data

namespace Dml::Relational {

namespace Detail {
class ConditionsComposer;
}

class QueryCreator : public Common::NonCopyable {
public:
    // Throws 0x01290016 "Protocol '{0}' is not supported" unless the protocol begins with
    // "rel-sqlite", "rel-postgres" or "rel-mssql". The schema owns this object.
    QueryCreator(const Common::String& protocol, const ObjectTableSchema& schema);
    virtual ~QueryCreator();

    // Every builder appends the entries of the numbers it writes to the list (numbered from 1
    // for each statement) and answers the statement text.
    std::string ReadObject(const Por::ConstUnit& key, BindValueList& bindings) const;
    // As ReadObject, narrowed as well to the row the condition names (a text of SQL the store
    // builds itself, the row's rowid or ctid), so that the lookup does not scan the table.
    std::string ReadObjectAt(const Por::ConstUnit& key, const std::string& row,
                             BindValueList& bindings) const;
    // The rows of the objects of these "_oid_" values, in one statement.
    std::string ReadObjects(const std::vector<Common::Guid>& oids, BindValueList& bindings) const;
    // The rows the condition (a text of SQL the store builds itself: rowids or ctids) names.
    std::string ReadRows(const std::string& condition) const;
    std::string DeleteObject(const Por::ConstUnit& key, BindValueList& bindings) const;
    // Both throw 0x0129001B when no mapped property of the object has a column of its own.
    std::string CreateObject(const Por::ConstUnit& object, bool withBlob,
                             BindValueList& bindings) const;
    // The row of the key (not of the object) is replaced; its "_source_" is the object's
    // "Source" trait, or NULL where the object has none.
    std::string UpdateObject(const Por::ConstUnit& key, const Por::ConstUnit& object,
                             bool withBlob, BindValueList& bindings) const;
    std::string DeleteObjectsBy(const ReportSpecification& specification,
                                BindValueList& bindings) const;
    std::string CountObjects(const ReportSpecification& specification,
                             BindValueList& bindings) const;
    // With the excluded objects, the ordering, the row limit and the offset of the options.
    std::string SelectObjectsBy(const ReportSpecification& specification,
                                BindValueList& bindings) const;

    // Creates the command for the text on the connection and binds every entry of the list at
    // its number less the parameter base. Throws the binding errors (0x01290017, 0x00FA0018),
    // the column lookup's and the connection's; the half-bound command is released then.
    std::shared_ptr<Data::Command> MakeCommand(Data::Connection& connection,
                                               const std::string& text,
                                               const BindValueList& bindings) const;
    // Binds one value as the column's value type; the entry is read for its text only.
    void BindValueInternal(Data::Command& command, const Por::ConstUnit& value,
                           const ColumnDesc& desc, const BindValueNode& entry,
                           uint32_t index) const;
    // Binds the elements of an array value at index, index + 1, ... as the column's element type.
    void BindArrayInternal(Data::Command& command, const Por::ConstUnit& value,
                           const std::string& path, uint32_t index) const;

    const ObjectTableSchema& GetSchema() const { return *Schema; }
    const Common::String& GetProtocol() const { return Protocol; }
    // '?' ("rel-sqlite", "rel-mssql") or '$' ("rel-postgres").
    char GetMarker() const { return Marker; }
    // Subtracted from a parameter number to give its binding index.
    uint32_t GetParameterBase() const { return ParameterBase; }
    // Whether the statements are bound by position ("rel-mssql").
    bool IsPositional() const { return Positional; }

private:
    // The join part and the WHERE clause of a statement over one pattern.
    struct PatternClauses {
        std::string Joins;
        std::string Where;
    };

    std::string ByKey(const std::string& frame, const Por::ConstUnit& key,
                      BindValueList& bindings, const std::string& conditions = {}) const;
    // Walks the report's pattern, appending its values to the bindings; with excluding, the
    // objects the report excludes are left out as well.
    PatternClauses ComposePattern(const ReportSpecification& specification,
                                  BindValueList& bindings, bool excluding) const;
    void ExcludeObjects(const ReportSpecification& specification,
                        Detail::ConditionsComposer& conditions, BindValueList& bindings) const;
    std::string ApplyOptions(std::string statement,
                             const ReportSpecification& specification) const;

    const ObjectTableSchema* Schema;
    Common::String Protocol;
    char Marker = 0;
    uint32_t ParameterBase = 0;
    bool Positional = false;
    std::string ReadTemplate;
    std::string SelectTemplate;
    std::string CountTemplate;
    std::string DistinctCountTemplate;
    std::string InsertTemplate;
    std::string UpdateTemplate;
    std::string DeleteTemplate;
    std::string JoinedDeleteTemplate;
    std::string JoinTemplate;
};

std::unique_ptr<QueryCreator> CreateQueryCreator(const Common::String& protocol,
                                                 const ObjectTableSchema& schema);

// The positional dialect: a copy of the list with every element of an array entry (not of a Blob
// or Serialized column) as an entry of its own, numbered on from the array's number.
std::shared_ptr<BindValueList> ExpandArrayBindings(const QueryCreator& creator,
                                                   const BindValueList& bindings);
// The positional dialect: every marker's digits become blanks, and the entry of each
// placeholder's number is copied, renumbered from 1 in text order (a number written twice is
// bound twice; a number without entry gets none).
std::pair<std::string, std::shared_ptr<BindValueList>> RenumberPlaceholders(
    const QueryCreator& creator, const std::string& text, const BindValueList& bindings);

// 0x01290017 "Relational protocol: wrong data type '{0}', field: '{1}'" with the value-kind name.
Common::Error MakeWrongDataTypeError(Common::LineTag tag, uint32_t valueType,
                                     const std::string& field);

}  // namespace Dml::Relational
