/*
 * Builds the pieces of SQL text that make up one statement: column lists, assignments, conditions,
 * joins, ordering and row limits, with a marker and a number wherever a value belongs.
 * QueryPartsComposer runs mapped columns through two appender functions into two parts, while
 * ConditionsComposer reduces its Add operations to a few helpers that form a column reference,
 * take a number and extend one condition text. Both advance a counter owned by the caller, so the
 * order of calls fixes the numbering, and values must be bound under the numbers returned.
 * ApplyOrderBy, ApplyLimit and ApplyTop then rewrite the caller's statement in place and also
 * return it.
 */
#include "dml/relational/query_parts.h"

#include "common/format.h"
#include "common/logging.h"
#include "common/replace_all.h"
#include "dml/api/store_helpers.h"
#include "dml/relational/object_table_schema.h"

namespace Dml::Relational {
namespace {

// Compares only the first characters, as many as the word has, so a suffix after the dialect name
// does not matter; a protocol shorter than the word does not match.
bool ProtocolBeginsWith(const Common::String& protocol, const char16_t* word) {
    return protocol.compare(0, std::char_traits<char16_t>::length(word), word) == 0;
}

std::string Placeholder(char marker, uint32_t number) {
    return std::string(1, marker) + std::to_string(number);
}

// The separator is written only between items, so a part that starts empty never begins with a
// comma or an AND.
void AppendSeparated(std::string& part, const char* separator, const std::string& item) {
    if (!part.empty())
        part += separator;
    part += item;
}

}  // namespace

std::string QuoteColumnPath(const std::string& text) {
    std::vector<std::string> pieces;
    Common::SplitByChar(text, '@', pieces);
    std::string quoted;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            quoted += '.';
        quoted += '"';
        // Doubling an inner quote keeps it part of the identifier: a"b becomes "a""b" and cannot
        // end the quoted name early.
        quoted += Common::ReplaceAll(pieces[i], "\"", "\"\"");
        quoted += '"';
    }
    return quoted;
}

std::string ApplyOrderBy(std::string& statement,
                         const std::vector<Dml::Query::SortingCriterion>& keys,
                         const ObjectTableSchema& schema) {
    // An empty list would leave " ORDER BY " with nothing after it, which no database accepts.
    if (keys.empty())
        return statement;
    std::string list;
    for (const Dml::Query::SortingCriterion& key : keys) {
        // The sort key holds a property path, which the schema translates to its column name
        // before quoting. Keys keep their order, so the first one sorts first: a descending
        // "state" followed by "name" gives "state" DESC, "name".
        std::string item = QuoteColumnPath(schema.GetColumnName(Common::ToUtf8(key.Path)));
        if (key.Descending)
            item += " DESC";
        AppendSeparated(list, ", ", item);
    }
    statement = Common::FormatPlaceholdersNarrow("{0} ORDER BY {1}", statement, list);
    return statement;
}

std::string ApplyLimit(std::string& statement, uint32_t limit) {
    statement = Common::FormatPlaceholdersNarrow("{0} LIMIT {1}", statement, std::to_string(limit));
    return statement;
}

std::string ApplyTop(std::string& statement, uint32_t limit) {
    // A limit of 0 still asks for one row here, whereas ApplyLimit writes the number as given.
    const uint32_t rows = limit == 0 ? 1 : limit;
    std::string rewritten = Common::ReplaceAll(statement, "SELECT DISTINCT", "SELECT TOP {0} ");
    // An unchanged text means the statement had no "SELECT DISTINCT". The longer phrase has to be
    // tried first because plain "SELECT" is found inside it as well.
    if (rewritten == statement)
        rewritten = Common::ReplaceAll(statement, "SELECT", "SELECT TOP {0} ");
    statement = Common::FormatPlaceholdersNarrow(rewritten, std::to_string(rows));
    return statement;
}

std::string CombineWhere(const std::string& keyConditions, const std::string& conditions) {
    std::string where;
    if (!keyConditions.empty())
        where = " WHERE " + keyConditions;
    // The first condition that is present brings the WHERE, a later one the AND: "a=?1" and "b=?2"
    // give " WHERE a=?1 AND b=?2", and "b=?2" alone gives " WHERE b=?2".
    if (!conditions.empty())
        where += (where.empty() ? " WHERE " : " AND ") + conditions;
    return where;
}

namespace Detail {

// Stands in for a part the statement does not need, since ProcessProperty calls both appenders
// without testing for null.
void AppendNothing(std::string&, const std::string&, char, uint32_t) {}

void AppendColumnName(std::string& part, const std::string& column, char, uint32_t) {
    AppendSeparated(part, ", ", QuoteColumnPath(column));
}

void AppendPlaceholder(std::string& part, const std::string&, char marker, uint32_t number) {
    AppendSeparated(part, ", ", Placeholder(marker, number));
}

void AppendAssignment(std::string& part, const std::string& column, char marker,
                      uint32_t number) {
    AppendSeparated(part, ", ", QuoteColumnPath(column) + "=" + Placeholder(marker, number));
}

// Differs from AppendAssignment only in the separator: key columns are joined by AND for a WHERE
// clause, assignments by commas for a SET list.
void AppendKeyCondition(std::string& part, const std::string& column, char marker,
                        uint32_t number) {
    AppendSeparated(part, " AND ", QuoteColumnPath(column) + "=" + Placeholder(marker, number));
}

// The schema and the counter are kept by address, so both must outlive the composer.
QueryPartsComposer::QueryPartsComposer(const ObjectTableSchema& schema, uint32_t& counter,
                                       PartAppender first, PartAppender second, char marker)
    : Schema(&schema), Counter(&counter), First(first), Second(second), Marker(marker) {}

uint32_t QueryPartsComposer::ProcessProperty(const std::string& path) {
    // The lookup comes first because it throws for an unknown path; at that point neither the
    // flag, the parts nor the counter has changed.
    const ColumnDesc& desc = Schema->GetColumnDesc(path);
    if (!Schema->IsServiceColumn(path))
        OwnColumns = true;
    const uint32_t number = *Counter;
    // Columns of these three storage kinds are not written into the statement, yet they still use
    // up a number below. If such a property takes 2, no placeholder 2 appears and the next
    // property gets 3, so the numbers keep matching the order of the calls.
    if (desc.Storage != StorageKind::Unit && desc.Storage != StorageKind::Dictionary &&
        desc.Storage != StorageKind::Array) {
        const std::string column = Schema->GetColumnName(path);
        First(FirstPart, column, Marker, number);
        Second(SecondPart, column, Marker, number);
    }
    ++*Counter;
    return number;
}

ConditionsComposer::ConditionsComposer(const ObjectTableSchema& schema,
                                       const Common::String& protocol, uint32_t& counter,
                                       char marker)
    : Schema(&schema), Protocol(protocol), Counter(&counter), Marker(marker) {}

std::string ConditionsComposer::ColumnReference(const std::string& path) const {
    // The table is named as the statement's FROM names it, unquoted and with its schema where
    // the mapping gives one, so that the server finds the same table by both: quoted, "s1.hosts"
    // would name a table without schema whose name holds a dot, and "Hosts" another table than
    // the unquoted Hosts, which PostgreSQL reads as hosts.
    return Schema->GetTableName() + "." + QuoteColumnPath(Schema->GetColumnName(path));
}

std::string ConditionsComposer::NestedReference(const std::string& path, int32_t joinIndex,
                                                const char* column) const {
    const ColumnDesc& desc = Schema->GetColumnDesc(path);
    // Only a column kept in a nested table has an alias to refer to.
    if (!desc.NestedSchema)
        Common::ThrowError(MakePropertyNotSupportedError(COMMON_LINE_TAG, path));
    // The trailing '@' becomes the dot between alias and column when quoted: table tags, join
    // index 2 and column value give "tags_2@value" and then "tags_2"."value".
    const std::string alias =
        desc.NestedSchema->GetTableName() + "_" + std::to_string(joinIndex) + "@";
    return QuoteColumnPath(alias + column);
}

void ConditionsComposer::Append(const std::string& condition) {
    AppendSeparated(Conditions, " AND ", condition);
}

// The operator is placed directly between reference and marker, so word operators must bring their
// own spaces, as " like " does. With marker '?' and the counter at 3, "=" appends the reference
// followed by =?3, returns 3 and leaves the counter at 4.
uint32_t ConditionsComposer::Compare(const std::string& reference, const char* op) {
    const uint32_t number = (*Counter)++;
    Append(Common::FormatPlaceholdersNarrow("{0}{1}{2}{3}",
                                            {reference, op, std::string(1, Marker),
                                             std::to_string(number)}));
    return number;
}

// Takes count consecutive numbers and returns the first, under which the caller binds the first
// value. With the counter at 4 and a count of 3 the list is ?4, ?5, ?6, the result is 4 and the
// counter ends at 7. A count of 0 writes no condition and takes no number.
uint32_t ConditionsComposer::List(const std::string& reference, const char* pattern,
                                  uint32_t count) {
    const uint32_t first = *Counter;
    if (count == 0)
        return first;
    std::string placeholders;
    for (uint32_t i = 0; i < count; ++i)
        AppendSeparated(placeholders, ", ", Placeholder(Marker, (*Counter)++));
    Append(Common::FormatPlaceholdersNarrow(pattern, reference, placeholders));
    return first;
}

// Returns the counter without advancing it, so the number belongs to whichever condition takes one
// next; nothing is to be bound for this one.
uint32_t ConditionsComposer::Fixed(const std::string& reference, const char* pattern) {
    Append(Common::FormatPlaceholdersNarrow(pattern, reference));
    return *Counter;
}

// The pattern may repeat {1}{2}, which writes the same number twice while only one number is
// taken. The caller therefore supplies one value, and RenumberPlaceholders binds it twice for the
// positional dialect.
uint32_t ConditionsComposer::WithPlaceholder(const std::string& reference,
                                             const std::string& pattern) {
    const uint32_t number = (*Counter)++;
    Append(Common::FormatPlaceholdersNarrow(
        pattern, {reference, std::string(1, Marker), std::to_string(number)}));
    return number;
}

uint32_t ConditionsComposer::AddEqual(const std::string& path) {
    return Compare(ColumnReference(path), "=");
}

// SQLite keeps what another program writes into the stamp column as it came and orders text and
// blobs above every number, so such a stamp would pass any lower bound: taken for the highest
// stamp, it would leave the store none to issue. The largest whole number would do the same in
// any database. A lower bound on the stamp selects whole numbers up to HighestUsableStamp only,
// which the stamps the store takes for its own are.
uint32_t ConditionsComposer::LowerBound(const std::string& path, const char* op) {
    const std::string reference = ColumnReference(path);
    if (path == GetStampPath()) {
        if (ProtocolBeginsWith(Protocol, u"rel-sqlite"))
            Append("typeof(" + reference + ") = 'integer'");
        // The limit is written as digits in the text, so it takes no parameter number and the
        // number returned is that of the caller's bound alone.
        Append(reference + " <= " + std::to_string(HighestUsableStamp));
    }
    return Compare(reference, op);
}

uint32_t ConditionsComposer::AddGreater(const std::string& path) { return LowerBound(path, ">"); }

uint32_t ConditionsComposer::AddGreaterOrEqual(const std::string& path) {
    return LowerBound(path, ">=");
}

uint32_t ConditionsComposer::AddLess(const std::string& path) {
    return Compare(ColumnReference(path), "<");
}

uint32_t ConditionsComposer::AddLessOrEqual(const std::string& path) {
    return Compare(ColumnReference(path), "<=");
}

uint32_t ConditionsComposer::AddInList(const std::string& path, uint32_t count) {
    return List(ColumnReference(path), "{0} IN ({1})", count);
}

uint32_t ConditionsComposer::AddNotInList(const std::string& path, uint32_t count) {
    return List(ColumnReference(path), "{0} NOT IN ({1})", count);
}

uint32_t ConditionsComposer::AddLike(const std::string& path) {
    return Compare(ColumnReference(path), " like ");
}

// PostgreSQL has ILIKE for this; the other dialects lower both the column and the value so that
// case drops out of the comparison.
uint32_t ConditionsComposer::AddLikeIgnoringCase(const std::string& path) {
    return WithPlaceholder(ColumnReference(path), ProtocolBeginsWith(Protocol, u"rel-postgres")
                                                      ? "{0} ILIKE {1}{2}"
                                                      : "LOWER({0}) LIKE LOWER({1}{2})");
}

uint32_t ConditionsComposer::AddNotLike(const std::string& path) {
    return Compare(ColumnReference(path), " not like ");
}

// Holds when either text begins with the other: column "/usr" matches the value "/usr/bin", and so
// does the reverse. The outer parentheses keep the OR together once further conditions are joined
// by AND. SQL Server concatenates with +, the other dialects with ||.
uint32_t ConditionsComposer::AddPrefixRelation(const std::string& path) {
    return WithPlaceholder(ColumnReference(path),
                           ProtocolBeginsWith(Protocol, u"rel-mssql")
                               ? "(({0} LIKE {1}{2}+'%') OR ({1}{2} LIKE {0} + '%'))"
                               : "(({0} LIKE {1}{2} || '%') OR ({1}{2} LIKE {0} || '%'))");
}

// Tests one direction only, the column being the beginning of the value: "/usr" is selected for
// "/usr/bin", but "/usr/bin" is not selected for "/usr".
uint32_t ConditionsComposer::AddPrefixOfValue(const std::string& path) {
    return WithPlaceholder(ColumnReference(path), ProtocolBeginsWith(Protocol, u"rel-mssql")
                                                      ? "({1}{2} LIKE {0} + '%')"
                                                      : "({1}{2} LIKE {0} || '%')");
}

uint32_t ConditionsComposer::AddIsNotNull(const std::string& path) {
    return Fixed(ColumnReference(path), "{0} IS NOT NULL");
}

// In SQL a comparison with NULL is not true, so rows whose column is NULL are not selected by this
// condition.
uint32_t ConditionsComposer::AddNotEqual(const std::string& path) {
    return Compare(ColumnReference(path), "<>");
}

uint32_t ConditionsComposer::AddIsNull(const std::string& path) {
    return Fixed(ColumnReference(path), "{0} IS NULL");
}

// Name and value conditions given the same join index refer to the same alias, and so test one and
// the same nested row. NestedReference runs before Compare, so when it throws no number has been
// taken.
uint32_t ConditionsComposer::AddNestedNameEqual(const std::string& path, int32_t joinIndex) {
    return Compare(NestedReference(path, joinIndex, "name"), " = ");
}

uint32_t ConditionsComposer::AddNestedValueEqual(const std::string& path, int32_t joinIndex) {
    return Compare(NestedReference(path, joinIndex, "value"), " = ");
}

uint32_t ConditionsComposer::AddNestedValueNotEqual(const std::string& path, int32_t joinIndex) {
    return Compare(NestedReference(path, joinIndex, "value"), " <> ");
}

uint32_t ConditionsComposer::AddNestedValueInList(const std::string& path, int32_t joinIndex,
                                                  uint32_t count) {
    return List(NestedReference(path, joinIndex, "value"), "{0} IN ({1})", count);
}

uint32_t ConditionsComposer::AddNestedValueNotInList(const std::string& path, int32_t joinIndex,
                                                     uint32_t count) {
    return List(NestedReference(path, joinIndex, "value"), "{0} NOT IN ({1})", count);
}

uint32_t ConditionsComposer::AddNestedValueIsNotNull(const std::string& path,
                                                     int32_t joinIndex) {
    return Fixed(NestedReference(path, joinIndex, "value"), "{0} IS NOT NULL");
}

// With the left joins of MakeJoinPart, an object that has no matching nested row also yields NULL
// here and is selected.
uint32_t ConditionsComposer::AddNestedValueIsNull(const std::string& path, int32_t joinIndex) {
    return Fixed(NestedReference(path, joinIndex, "value"), "{0} IS NULL");
}

std::string MakeJoinPart(const std::string& joinTemplate, const ObjectTableSchema& schema,
                         const BindValueList& joins) {
    std::string part;
    // The position in the list is the join index, so it must equal the joinIndex passed to the
    // nested conditions. A skipped entry still counts, which keeps the aliases of later entries
    // unchanged.
    for (size_t i = 0; i < joins.size(); ++i) {
        const ColumnDesc& desc = schema.GetColumnDesc(joins[i].Path);
        std::vector<std::string> pieces;
        Common::SplitByChar(desc.ColumnName, '.', pieces);
        if (pieces.size() < 2) {
            Logging::Print(3, "dml_core",
                           "Detail::MakeJoinPart: unrecognized column format for join: %s",
                           Logging::SourceLocation(__FILE__, __func__, __LINE__),
                           desc.ColumnName.c_str());
            continue;
        }
        // For the column name "tags.owner" at index 1 the template receives tags, owner, the oid
        // column name and 1.
        part += Common::FormatPlaceholdersNarrow(
            joinTemplate, {pieces[0], pieces[1], GetOidColumnName(), std::to_string(i)});
    }
    return part;
}

}  // namespace Detail
}  // namespace Dml::Relational
