/*
 * Builds the SQL text of one table's statements and, alongside, the list of values to bind to its
 * placeholders. The constructor fixes the table name into templates and picks the placeholder
 * style from the protocol; each method then fills the remaining slots. Key statements take one
 * computed GUID, object statements walk the object's columns, and pattern statements go through
 * ComposePattern for joins and conditions. In all of them the number in a binding has to equal the
 * number written into the text, which is why the composers of one statement share a counter.
 */
#include "dml/relational/query_creator.h"

#include "common/format.h"
#include "common/logging.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/object_key.h"
#include "dml/api/options_accessors.h"
#include "dml/relational/pattern_exploration.h"
#include "dml/relational/query_parts.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/value_kind.h"

#include <algorithm>

namespace Dml::Relational {
namespace {

std::string FillTemplate(const std::string& pattern, const std::vector<std::string>& arguments) {
    return Common::FormatPlaceholdersNarrow(pattern, arguments);
}

// Builds the binding of a key GUID. The number is the caller's to choose and must be the one used
// for the key's placeholder.
BindValueNode MakeOidEntry(const Common::Guid& guid, uint32_t number) {
    Por::Unit value(Por::GetDefaultUnitFactory()->CreateGuid(guid));
    return BindValueNode{GetOidColumnName(), GetOidColumnName(), value, number, false};
}

Common::Error NoPropertyFits(Common::LineTag tag, const std::string& table) {
    return MakeProtocolError(ErrorNoPropertyFits, tag, u"no one property in object fits table '{0}'",
                             {table});
}

}  // namespace

// The schema is kept by address and must outlive the creator. A protocol that matches none of the
// three kinds throws, so no creator exists without a placeholder style.
QueryCreator::QueryCreator(const Common::String& protocol, const ObjectTableSchema& schema)
    : Schema(&schema), Protocol(protocol) {
    const std::string& t = schema.GetTableName();
    // The first slot takes the joins and the second the WHERE clause, as in the count and delete
    // templates; callers without joins pass an empty string first.
    ReadTemplate = "SELECT " + t + ".* FROM " + t + " {0}{1}";
    // The slots are not in reading order: {3} is DISTINCT or nothing, {0} the columns, {1} the
    // joins and {2} the conditions.
    SelectTemplate = "SELECT {3} {0} FROM " + t + " {1}{2}";
    CountTemplate = "SELECT COUNT(*) FROM " + t + " {0}{1}";
    DistinctCountTemplate =
        "SELECT COUNT(*) FROM (SELECT DISTINCT " + t + "._oid_ FROM " + t + " {0}{1}) temp";
    InsertTemplate = "INSERT INTO " + t + " ({0}) VALUES ({1})";
    UpdateTemplate = "UPDATE " + t + " SET {0} {1}";
    DeleteTemplate = "DELETE FROM " + t + " {0}{1}";
    // SQLite and PostgreSQL take no joins in a DELETE: the rows are chosen by a sub-select that
    // carries the joins and the conditions, with the same numbered parameters.
    JoinedDeleteTemplate = "DELETE FROM " + t + " WHERE " + t + "._oid_ IN (SELECT " + t +
                           "._oid_ FROM " + t + " {0}{1})";
    // The number in the alias lets one nested table be joined several times: for a table Items and
    // number 2 the text starts "LEFT JOIN Items Items_2 ON". A left join keeps rows of the main
    // table that have no nested row.
    JoinTemplate = "LEFT JOIN {0} {0}_{3} ON " + t + ".{2} = {0}_{3}.{1} ";

    if (IsRelSqliteConnectionString(protocol)) {
        Marker = '?';
        ParameterBase = 0;
    } else if (IsRelPostgresConnectionString(protocol)) {
        Marker = '$';
        ParameterBase = 1;
    } else if (IsRelMssqlConnectionString(protocol)) {
        Marker = '?';
        ParameterBase = 1;
        // The marker is '?' here as for SQLite, so this flag is what tells the two apart later.
        Positional = true;
    } else {
        Common::ThrowError(Common::Error(
            ErrorOperationNotSupported,
            Common::FormatPlaceholders(Common::String(u"Protocol '{0}' is not supported"),
                                       std::vector<Common::String>{protocol}),
            COMMON_LINE_TAG));
    }
}

QueryCreator::~QueryCreator() = default;

// The key is bound as number 1 and its placeholder is written with the same literal. Extra
// conditions arrive as finished text and add no binding here, so they must not use number 1 for a
// value of their own.
std::string QueryCreator::ByKey(const std::string& frame, const Por::ConstUnit& key,
                                BindValueList& bindings, const std::string& conditions) const {
    const Common::Guid guid = ComputeObjectKeyGuid(key);
    bindings.push_back(MakeOidEntry(guid, 1));
    std::string condition;
    Detail::AppendAssignment(condition, Schema->GetColumnName(GetOidColumnName()), Marker, 1);
    return FillTemplate(frame, {std::string(), CombineWhere(condition, conditions)});
}

std::string QueryCreator::ReadObject(const Por::ConstUnit& key, BindValueList& bindings) const {
    return ByKey(ReadTemplate, key, bindings);
}

std::string QueryCreator::ReadObjectAt(const Por::ConstUnit& key, const std::string& row,
                                       BindValueList& bindings) const {
    return ByKey(ReadTemplate, key, bindings, row);
}

std::string QueryCreator::ReadObjects(const std::vector<Common::Guid>& oids,
                                      BindValueList& bindings) const {
    std::string list;
    uint32_t number = 0;
    for (const Common::Guid& oid : oids) {
        // The number is raised before use, so three keys become parameters 1, 2 and 3 in the order
        // given, and the placeholder below reuses the same number. An empty vector leaves both the
        // list and the bindings empty.
        bindings.push_back(MakeOidEntry(oid, ++number));
        Detail::AppendPlaceholder(list, std::string(), Marker, number);
    }
    const std::string column =
        QuoteColumnPath(Schema->GetColumnName(GetOidColumnName()));
    return FillTemplate(ReadTemplate, {std::string(), " WHERE " + column + " IN (" + list + ")"});
}

// The condition goes into the statement as it stands and nothing is bound, so it has to be
// complete SQL for this table.
std::string QueryCreator::ReadRows(const std::string& condition) const {
    return FillTemplate(ReadTemplate, {std::string(), " WHERE " + condition});
}

std::string QueryCreator::DeleteObject(const Por::ConstUnit& key, BindValueList& bindings) const {
    return ByKey(DeleteTemplate, key, bindings);
}

std::string QueryCreator::CreateObject(const Por::ConstUnit& object, bool withBlob,
                                       BindValueList& bindings) const {
    uint32_t counter = 1;
    // The composer builds two parallel lists, column names first and placeholders second; each
    // property processed extends both, which keeps them in step for the INSERT.
    Detail::QueryPartsComposer composer(*Schema, counter, Detail::AppendColumnName,
                                        Detail::AppendPlaceholder, Marker);
    // An INSERT has no place for joins; the list exists because the walk needs one to write to.
    BindValueList joins;
    ExploreObject(*Schema, object, composer, bindings, joins, withBlob);
    if (!composer.HasOwnColumns())
        Common::ThrowError(NoPropertyFits(COMMON_LINE_TAG, Schema->GetTableName()));
    // The key column comes after the check above, so a key by itself does not count as a property
    // that fits. Its GUID is computed from the object itself.
    const uint32_t number = composer.ProcessProperty(GetOidColumnName());
    bindings.push_back(MakeOidEntry(ComputeObjectKeyGuid(object), number));
    return FillTemplate(InsertTemplate, {composer.GetFirstPart(), composer.GetSecondPart()});
}

std::string QueryCreator::UpdateObject(const Por::ConstUnit& key, const Por::ConstUnit& object,
                                       bool withBlob, BindValueList& bindings) const {
    uint32_t counter = 1;
    // An assignment already names its column, so the first part stays unused and the SET list is
    // the second part.
    Detail::QueryPartsComposer composer(*Schema, counter, Detail::AppendNothing,
                                        Detail::AppendAssignment, Marker);
    BindValueList joins;
    ExploreObject(*Schema, object, composer, bindings, joins, withBlob);
    if (!composer.HasOwnColumns())
        Common::ThrowError(NoPropertyFits(COMMON_LINE_TAG, Schema->GetTableName()));
    // The store's "Source" column holds the object's trait, or nothing where it has none, as
    // after an insert of the object: an update assigns it either way.
    const std::string source = "Source";
    // The test against the bindings prevents assigning the column twice in one SET list; a table
    // without that column is left alone.
    if (Schema->GetColumns().count(source) != 0 &&
        std::none_of(bindings.begin(), bindings.end(),
                     [&](const BindValueNode& bound) { return bound.Path == source; }))
        bindings.push_back({"", source, Por::Unit(Por::GetDefaultUnitFactory()->CreateNil()),
                            composer.ProcessProperty(source), false});
    // The key takes the next number after all assignments. With two mapped values as 1 and 2, the
    // raw data as 3 and an added empty Source as 4, the key is 5. WHERE also follows SET in the
    // text, so the markers appear in the order of their numbers.
    const uint32_t number = counter++;
    // The row is found by the key passed in, not by one computed from the new object.
    bindings.push_back(MakeOidEntry(ComputeObjectKeyGuid(key), number));
    std::string condition;
    Detail::AppendAssignment(condition, Schema->GetColumnName(GetOidColumnName()), Marker, number);
    return FillTemplate(UpdateTemplate,
                        {composer.GetSecondPart(), CombineWhere(condition, std::string())});
}

namespace {

// What the three pattern statements share: the key conditions, the constraint conditions and
// the joins of one pattern, numbered by one counter.
struct PatternParts {
    PatternParts(const ObjectTableSchema& schema, const Common::String& protocol, char marker)
        : Keys(schema, Counter, Detail::AppendNothing, Detail::AppendKeyCondition, marker),
          Conditions(schema, protocol, Counter, marker) {}

    // Must stay declared before the two composers: members are initialised in declaration order,
    // and both composers are constructed with this counter.
    uint32_t Counter = 1;
    Detail::QueryPartsComposer Keys;
    Detail::ConditionsComposer Conditions;
    BindValueList Joins;
};

}  // namespace

// Gives the joins and the WHERE clause shared by delete, count and select. The caller's bindings
// are filled in the same pass. A pattern that does not resolve contributes no key condition,
// constraint or join, so it does not narrow the statement.
QueryCreator::PatternClauses QueryCreator::ComposePattern(const ReportSpecification& specification,
                                                         BindValueList& bindings,
                                                         bool excluding) const {
    PatternParts parts(*Schema, Protocol, Marker);
    ExploreSpec(*Schema, specification.GetPattern(), parts.Keys, parts.Conditions, bindings,
                parts.Joins);
    // Exclusion has to come before the conditions are read below, and after the pattern, so that
    // its number follows the pattern's.
    if (excluding)
        ExcludeObjects(specification, parts.Conditions, bindings);
    return {Detail::MakeJoinPart(JoinTemplate, *Schema, parts.Joins),
            CombineWhere(parts.Keys.GetSecondPart(), parts.Conditions.GetConditions())};
}

std::string QueryCreator::DeleteObjectsBy(const ReportSpecification& specification,
                                          BindValueList& bindings) const {
    const PatternClauses clauses = ComposePattern(specification, bindings, false);
    // A single join entry is enough to switch templates; both have the same two slots, so the
    // arguments do not change.
    return FillTemplate(clauses.Joins.empty() ? DeleteTemplate : JoinedDeleteTemplate,
                        {clauses.Joins, clauses.Where});
}

std::string QueryCreator::CountObjects(const ReportSpecification& specification,
                                       BindValueList& bindings) const {
    // Excluded objects are still counted, since the exclusion is switched off here. An object with
    // two matching nested rows appears twice in the join but counts once through the distinct
    // template.
    const PatternClauses clauses = ComposePattern(specification, bindings, false);
    // Joins can repeat a row, so a joined count runs over the distinct object keys.
    return FillTemplate(clauses.Joins.empty() ? CountTemplate : DistinctCountTemplate,
                        {clauses.Joins, clauses.Where});
}

std::string QueryCreator::SelectObjectsBy(const ReportSpecification& specification,
                                          BindValueList& bindings) const {
    const PatternClauses clauses = ComposePattern(specification, bindings, true);
    // Selecting just the main table's columns keeps nested columns out of the result and lets
    // DISTINCT fold the rows a join repeated.
    const std::string statement = FillTemplate(
        SelectTemplate, {Schema->GetTableName() + ".*", clauses.Joins, clauses.Where,
                         clauses.Joins.empty() ? std::string() : std::string("DISTINCT")});
    return ApplyOptions(statement, specification);
}

void QueryCreator::ExcludeObjects(const ReportSpecification& specification,
                                  Detail::ConditionsComposer& conditions,
                                  BindValueList& bindings) const {
    // The set may be absent as well as empty; either way no condition is added and no number is
    // used.
    const auto& excluded = specification.GetExcludedObjects();
    if (!excluded || excluded->empty())
        return;
    // The set is ordered, so the GUIDs are bound in ascending order.
    Por::Unit guids(Por::ArrayUnit);
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Construction::ArrayValue& array = guids.GetArrayValue();
    for (const Common::Guid& guid : *excluded)
        array.PushBack(*factory.CreateGuid(guid));
    Logging::Print(1, "dml_core",
                   "Relational::QueryCreator::SelectObjectsBy excluding %d objects from selection.",
                   Logging::SourceLocation(__FILE__, __func__, __LINE__),
                   static_cast<int>(excluded->size()));
    // The condition is told how many GUIDs there are, but they travel as one array in one binding,
    // marked as an array by its last field.
    const uint32_t number =
        conditions.AddNotInList(GetOidColumnName(), static_cast<uint32_t>(excluded->size()));
    bindings.push_back(BindValueNode{std::string(), GetOidColumnName(), guids, number, true});
}

std::string QueryCreator::ApplyOptions(std::string statement,
                                       const ReportSpecification& specification) const {
    // The clauses are appended to finished text, so their order here is their order in the SQL:
    // sorting, then the limit, then the offset. The options view is dereferenced only when sorting
    // options are reported.
    if (specification.HasSortingOptions())
        ApplyOrderBy(statement, Query::GetSortingOptions(*specification.GetOptionsView()),
                     *Schema);
    const bool limited = specification.HasLimitOptions();
    // This branch returns early, so below it a '?' marker can only mean SQLite.
    if (Positional) {
        if (limited)
            ApplyTop(statement, specification.GetLimit());
        return statement;
    }
    if (limited)
        ApplyLimit(statement, specification.GetLimit());
    // Without the offset every page of a paged report would be the first.
    const uint32_t offset = specification.GetOptionsView() ? specification.GetOffset() : 0;
    // With an offset of 40 and no limit, SQLite gets " LIMIT -1 OFFSET 40" and PostgreSQL just "
    // OFFSET 40". An offset of 0 adds nothing.
    if (offset != 0) {
        // SQLite takes an OFFSET only after a LIMIT; -1 stands for no limit.
        if (!limited && Marker == '?')
            statement += " LIMIT -1";
        statement += " OFFSET " + std::to_string(offset);
    }
    return statement;
}

std::unique_ptr<QueryCreator> CreateQueryCreator(const Common::String& protocol,
                                                 const ObjectTableSchema& schema) {
    return std::make_unique<QueryCreator>(protocol, schema);
}

// The numeric value type is put into the message by its name, next to the field it was found in.
Common::Error MakeWrongDataTypeError(Common::LineTag tag, uint32_t valueType,
                                     const std::string& field) {
    return MakeProtocolError(ErrorWrongDataType, tag, u"wrong data type '{0}', field: '{1}'",
                             {Common::ToUtf8(Por::Util::GetValueTypeName(valueType)), field});
}

}  // namespace Dml::Relational
