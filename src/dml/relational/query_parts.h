#pragma once
// The SQL vocabulary of the relational store: the composers that turn the mapped properties and
// the constraints of one object or pattern into parts of a statement with numbered parameter
// placeholders, and the clause builders that finish a statement (WHERE, ORDER BY, the row limit,
// the joins of nested tables). Values never enter the text: every operation answers the number
// it took and the caller binds the value under it. The composers of one statement share its
// parameter counter and are used on one thread for that statement only.
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/relational/bind_value_node.h"
#include "dml/relational/relational_errors.h"
#include "por/utilities/sorting_criterion.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Dml::Relational {

class ObjectTableSchema;

// Numbers one mapped property of the statement and answers its parameter number.
class PropertyProcessor : public Common::NonCopyable {
public:
    virtual ~PropertyProcessor() = default;
    virtual uint32_t ProcessProperty(const std::string& path) = 0;
};

// Writes one condition per pattern constraint and answers the parameter number it took (the
// first of a list; the counter's value when it took none). Join indexes name the alias of a
// nested-table value in the statement's join list.
class TraitProcessor : public Common::NonCopyable {
public:
    virtual ~TraitProcessor() = default;
    virtual uint32_t AddEqual(const std::string& path) = 0;
    virtual uint32_t AddGreater(const std::string& path) = 0;
    virtual uint32_t AddGreaterOrEqual(const std::string& path) = 0;
    virtual uint32_t AddLess(const std::string& path) = 0;
    virtual uint32_t AddLessOrEqual(const std::string& path) = 0;
    virtual uint32_t AddInList(const std::string& path, uint32_t count) = 0;
    virtual uint32_t AddNotInList(const std::string& path, uint32_t count) = 0;
    virtual uint32_t AddLike(const std::string& path) = 0;
    virtual uint32_t AddLikeIgnoringCase(const std::string& path) = 0;
    virtual uint32_t AddNotLike(const std::string& path) = 0;
    virtual uint32_t AddPrefixRelation(const std::string& path) = 0;
    virtual uint32_t AddPrefixOfValue(const std::string& path) = 0;
    virtual uint32_t AddIsNotNull(const std::string& path) = 0;
    virtual uint32_t AddNotEqual(const std::string& path) = 0;
    virtual uint32_t AddIsNull(const std::string& path) = 0;
    virtual uint32_t AddNestedNameEqual(const std::string& path, int32_t joinIndex) = 0;
    virtual uint32_t AddNestedValueEqual(const std::string& path, int32_t joinIndex) = 0;
    virtual uint32_t AddNestedValueNotEqual(const std::string& path, int32_t joinIndex) = 0;
    virtual uint32_t AddNestedValueInList(const std::string& path, int32_t joinIndex,
                                          uint32_t count) = 0;
    virtual uint32_t AddNestedValueNotInList(const std::string& path, int32_t joinIndex,
                                             uint32_t count) = 0;
    virtual uint32_t AddNestedValueIsNotNull(const std::string& path, int32_t joinIndex) = 0;
    virtual uint32_t AddNestedValueIsNull(const std::string& path, int32_t joinIndex) = 0;
};

// Each piece between '@' characters in double quotes (a double quote inside doubled), the
// pieces joined by '.': "orders@state" gives "orders"."state".
std::string QuoteColumnPath(const std::string& text);

// Appends " ORDER BY " and the quoted columns of the keys (" DESC" where descending) to the
// statement and answers a copy; no keys leave the statement unchanged.
std::string ApplyOrderBy(std::string& statement,
                         const std::vector<Dml::Query::SortingCriterion>& keys,
                         const ObjectTableSchema& schema);
// Appends " LIMIT n".
std::string ApplyLimit(std::string& statement, uint32_t limit);
// The "SELECT TOP n " form (n at least 1) in place of "SELECT DISTINCT", else of every "SELECT".
std::string ApplyTop(std::string& statement, uint32_t limit);
// " WHERE " with the key conditions and the constraint conditions joined by " AND "; empty
// when both are.
std::string CombineWhere(const std::string& keyConditions, const std::string& conditions);

namespace Detail {

// Extends a part with one column: (part, column name, marker, number).
using PartAppender = void (*)(std::string& part, const std::string& column, char marker,
                              uint32_t number);
void AppendNothing(std::string& part, const std::string& column, char marker, uint32_t number);
void AppendColumnName(std::string& part, const std::string& column, char marker, uint32_t number);
void AppendPlaceholder(std::string& part, const std::string& column, char marker,
                       uint32_t number);
void AppendAssignment(std::string& part, const std::string& column, char marker,
                      uint32_t number);
void AppendKeyCondition(std::string& part, const std::string& column, char marker,
                        uint32_t number);

// Feeds each mapped property into two parts (column list and values, SET list, or key
// conditions) through the two appenders; columns kept in other tables take a number but write
// nothing.
class QueryPartsComposer final : public PropertyProcessor {
public:
    QueryPartsComposer(const ObjectTableSchema& schema, uint32_t& counter, PartAppender first,
                       PartAppender second, char marker);
    // Throws 0x0129001E for a path without column, the counter unchanged.
    uint32_t ProcessProperty(const std::string& path) override;

    const std::string& GetFirstPart() const { return FirstPart; }
    const std::string& GetSecondPart() const { return SecondPart; }
    // A property of a column that is not a service column was processed.
    bool HasOwnColumns() const { return OwnColumns; }

private:
    const ObjectTableSchema* Schema;
    uint32_t* Counter;
    PartAppender First;
    PartAppender Second;
    char Marker;
    bool OwnColumns = false;
    std::string FirstPart;
    std::string SecondPart;
};

// Writes the conditions of a pattern's constraints, joined by " AND ".
class ConditionsComposer final : public TraitProcessor {
public:
    ConditionsComposer(const ObjectTableSchema& schema, const Common::String& protocol,
                       uint32_t& counter, char marker);

    const std::string& GetConditions() const { return Conditions; }

    uint32_t AddEqual(const std::string& path) override;
    uint32_t AddGreater(const std::string& path) override;
    uint32_t AddGreaterOrEqual(const std::string& path) override;
    uint32_t AddLess(const std::string& path) override;
    uint32_t AddLessOrEqual(const std::string& path) override;
    uint32_t AddInList(const std::string& path, uint32_t count) override;
    uint32_t AddNotInList(const std::string& path, uint32_t count) override;
    uint32_t AddLike(const std::string& path) override;
    uint32_t AddLikeIgnoringCase(const std::string& path) override;
    uint32_t AddNotLike(const std::string& path) override;
    uint32_t AddPrefixRelation(const std::string& path) override;
    uint32_t AddPrefixOfValue(const std::string& path) override;
    uint32_t AddIsNotNull(const std::string& path) override;
    uint32_t AddNotEqual(const std::string& path) override;
    uint32_t AddIsNull(const std::string& path) override;
    // The nested operations throw 0x0129001E for a path without column and 0x0129001C for a
    // column without nested table; neither writes anything.
    uint32_t AddNestedNameEqual(const std::string& path, int32_t joinIndex) override;
    uint32_t AddNestedValueEqual(const std::string& path, int32_t joinIndex) override;
    uint32_t AddNestedValueNotEqual(const std::string& path, int32_t joinIndex) override;
    uint32_t AddNestedValueInList(const std::string& path, int32_t joinIndex,
                                  uint32_t count) override;
    uint32_t AddNestedValueNotInList(const std::string& path, int32_t joinIndex,
                                     uint32_t count) override;
    uint32_t AddNestedValueIsNotNull(const std::string& path, int32_t joinIndex) override;
    uint32_t AddNestedValueIsNull(const std::string& path, int32_t joinIndex) override;

private:
    std::string ColumnReference(const std::string& path) const;
    std::string NestedReference(const std::string& path, int32_t joinIndex,
                                const char* column) const;
    void Append(const std::string& condition);
    uint32_t Compare(const std::string& reference, const char* op);
    uint32_t LowerBound(const std::string& path, const char* op);
    uint32_t List(const std::string& reference, const char* pattern, uint32_t count);
    uint32_t Fixed(const std::string& reference, const char* pattern);
    uint32_t WithPlaceholder(const std::string& reference, const std::string& pattern);

    const ObjectTableSchema* Schema;
    Common::String Protocol;
    uint32_t* Counter;
    char Marker;
    std::string Conditions;
};

// One LEFT JOIN per entry of the join list whose column names "table.column": the template's
// {0} the nested table, {1} its owner column, {2} "_oid_", {3} the entry's index.
std::string MakeJoinPart(const std::string& joinTemplate, const ObjectTableSchema& schema,
                         const BindValueList& joins);

}  // namespace Detail
}  // namespace Dml::Relational
