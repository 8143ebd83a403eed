/*
 * Runs the relational store's reads, creates, updates, deletes, counts and catalog questions on a
 * connection the caller provides. An operation has its command built from the table's schema and
 * the query creator, then executes it with a record handler that turns the rows into units while
 * the statement runs. Inside an operation Check raises a failure, and Framed catches it and
 * returns it wrapped. Results go into the caller's references, and nothing is kept here between
 * calls. Creates that report where their row lies leave its address in a WrittenRow, which
 * ReadRowsAt takes to read the rows back. SQLite and PostgreSQL part ways over that address (rowid
 * or ctid) and over the catalog queries.
 */
#include "dml/relational/store_operations.h"

#include "db/data_connection.h"
#include "common/trace.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/options_accessors.h"
#include "dml/api/raw_sql_query.h"
#include "dml/relational/command_factories.h"
#include "dml/relational/query_creator.h"
#include "dml/relational/query_parts.h"
#include "dml/relational/record_to_unit.h"
#include "dml/relational/relational_errors.h"
#include "dml/tuple_store/pg_configuration.h"
#include "db/postgresql/pg_database.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Relational::Detail {
namespace {

// Turns an error that was returned into one that is thrown, so that a body run by Framed stops at
// its first failing step.
void Check(const Common::Error& error) {
    if (!error.IsSuccess())
        Common::ThrowError(error);
}

// The object the row holds and, given columns, what its columns beside its raw data hold. A row
// whose values make no object throws, or, given unreadable, puts its error there: false.
bool ConvertRow(const Data::Record& record, const ObjectTableSchema& schema, bool columns,
                Por::Unit& object, Por::Unit& beside, Common::Error* unreadable) {
    // The object is assigned before its columns are converted, so a failure in the second step
    // returns false with the object already replaced. Callers therefore pass units of their own
    // and copy them out after true.
    try {
        object = ConvertRecordToObject(record, schema);
        if (columns)
            beside = ConvertRecordColumnsToObject(record, schema);
        return true;
    } catch (const Common::Error& error) {
        if (!unreadable)
            throw;
        *unreadable = error;
        return false;
    }
}

// Each row replaces the target, and, given columns, what the row's columns beside its raw data
// hold replaces those. Given unreadable, a row whose values do not make an object leaves them
// and puts its error there.
class ObjectReporter final : public Data::RecordHandler {
public:
    // Columns and unreadable may be null: without the first, a row's other columns are not
    // converted, and without the second, a row that makes no object throws. The target and the
    // schema are held by reference and must outlive the execution.
    ObjectReporter(Por::Unit& target, const ObjectTableSchema& schema, Por::Unit* columns,
                   Common::Error* unreadable)
        : Target(target), Schema(schema), Columns(columns), Unreadable(unreadable) {}
    // With several rows the last readable one stays in the target. With none the target keeps what
    // it held, so the caller has to tell a missing object from that.
    void HandleRecord(const Data::Record& record) override {
        Por::Unit object;
        Por::Unit columns;
        // The row is converted into local units first, so one that fails leaves both the target
        // and the columns from before.
        if (!ConvertRow(record, Schema, Columns != nullptr, object, columns, Unreadable))
            return;
        if (Columns)
            *Columns = columns;
        Target.Assign(object);
    }

private:
    Por::Unit& Target;
    const ObjectTableSchema& Schema;
    Por::Unit* Columns;
    Common::Error* Unreadable;
};

// Passes each object on as its row arrives, so nothing is collected here. There is no place for
// unreadable rows: one that makes no object throws, after the consumer has already had the objects
// before it.
class ObjectsReporter final : public Data::RecordHandler {
public:
    ObjectsReporter(ObjectConsumer& consumer, const ObjectTableSchema& schema)
        : Consumer(consumer), Schema(schema) {}
    void HandleRecord(const Data::Record& record) override {
        Por::Unit object = ConvertRecordToObject(record, Schema);
        Consumer.OnObject(object);
    }

private:
    ObjectConsumer& Consumer;
    const ObjectTableSchema& Schema;
};

// For statements whose columns need not be those of a mapped table: the unit is made from the
// record alone, without a schema.
class UnitsReporter final : public Data::RecordHandler {
public:
    explicit UnitsReporter(ObjectConsumer& consumer) : Consumer(consumer) {}
    void HandleRecord(const Data::Record& record) override {
        Por::Unit unit = ConvertRecordToUnit(record);
        Consumer.OnObject(unit);
    }

private:
    ObjectConsumer& Consumer;
};

// The first row's columns, each of them a text (NULL as empty).
class FirstRow final : public Data::RecordHandler {
public:
    // Tells a statement that gave no row from one whose columns were all NULL, as Values holds
    // only empty texts for the latter.
    bool Seen = false;
    std::vector<std::string> Values;
    void HandleRecord(const Data::Record& record) override {
        if (Seen)
            return;
        Seen = true;
        for (int column = 0; column < record.GetColumnCount(); ++column)
            Values.push_back(record.IsNull(column) ? std::string()
                                                   : record.GetNarrowString(column));
    }
};

// Runs a statement of the store's own on the connection and hands back its first row, if any.
std::optional<std::vector<std::string>> QueryFirstRow(Data::Connection& connection,
                                                      const std::string& sql,
                                                      const std::vector<std::string>& texts,
                                                      int base) {
    // The base is the index the first text is bound at: CatalogHolds passes 1 for SQLite, so its
    // two texts go to 1 and 2, and 0 for PostgreSQL, where the text for $1 goes to 0.
    const std::unique_ptr<Data::Command> command = connection.CreateCommand(sql);
    for (size_t i = 0; i < texts.size(); ++i)
        command->BindNarrowString(static_cast<int>(i) + base, texts[i]);
    FirstRow row;
    Check(command->Execute(row));
    // No row is answered with nullopt, while a row holding a NULL comes back as an empty text.
    // Callers asking whether something exists look only at this difference.
    if (!row.Seen)
        return std::nullopt;
    return row.Values;
}

// A ctid as PostgreSQL writes it, "(block,offset)", and nothing else, since it goes into a
// statement's text.
bool IsTupleId(const std::string& text) {
    // The shortest form, "(0,1)", has 5 characters. The search starts behind the opening
    // parenthesis and must first stop at the closing one: at index 4 in "(0,1)", whereas "(0;1)"
    // stops at 2 and is refused. The count then demands exactly one comma.
    return text.size() >= 5 && text.front() == '(' && text.back() == ')' &&
           text.find_first_not_of("0123456789,", 1) == text.size() - 1 &&
           std::count(text.begin(), text.end(), ',') == 1;
}

// Takes the number a count statement gives in its first column. It stays 0 when no row comes.
class ObjectCounter final : public Data::RecordHandler {
public:
    uint32_t Count = 0;
    void HandleRecord(const Data::Record& record) override {
        Count = static_cast<uint32_t>(record.GetInt32(0));
    }
};

// Runs the body; a raised error comes back wrapped with the operation's text, key path and table.
Common::Error Framed(const char* operation, const ObjectTableSchema& schema, Common::LineTag tag,
                     const std::function<void()>& body) {
    // Catches only Common::Error: an exception of another type, such as one from the standard
    // library, passes through to the caller. The tag is the calling operation's, so the wrapped
    // error points there and not here.
    try {
        body();
        return Common::Error();
    } catch (const Common::Error& cause) {
        return MakeRelationalError(tag, cause,
                                   std::string("SQL ") + operation +
                                       " execution failed, PK: " + schema.GetPrimaryKey() +
                                       ", table: " + schema.GetTableName());
    }
}

// Raw queries name their own statement; deleting or counting by them is not offered.
void RefuseRawSql(const ReportSpecification& specification) {
    // Throws, so it belongs inside a Framed body and before any command is built: a refused
    // request then runs no statement and comes back as an error.
    const auto& pattern = specification.GetPatternView();
    if (IsObjectSqlQuery(pattern) || IsGeneralSqlQuery(pattern)) {
        const Common::Error reason =
            MakeOperationNotSupportedError(COMMON_LINE_TAG, "wrong specification type");
        Common::ThrowError(MakeInvalidRequestError(specification, COMMON_LINE_TAG, reason));
    }
}

}  // namespace

// The empty row text makes ReadObjectAt look the object up by its key alone.
Common::Error ReadObject(const Por::ConstUnit& key, Por::Unit& target,
                         const ObjectTableSchema& schema, const QueryCreator& creator,
                         Data::Connection& connection) {
    return ReadObjectAt(key, std::string(), target, schema, creator, connection);
}

namespace {

// Each row's object by its "_oid_"; given columns, what the row's columns beside its raw data
// hold as well, in the same order.
class ByOid final : public Data::RecordHandler {
public:
    // The maps are added to and not cleared, so a caller can gather several reads in the same
    // ones. Without the columns or the unreadable map the matching part is left out, and a row
    // that cannot be converted throws.
    ByOid(const ObjectTableSchema& schema, std::map<Common::Guid, std::vector<Por::Unit>>& rows,
          std::map<Common::Guid, std::vector<Por::Unit>>* columns = nullptr,
          std::map<Common::Guid, std::vector<Common::Error>>* unreadable = nullptr)
        : Schema(schema), Rows(rows), Columns(columns), Unreadable(unreadable) {}
    void HandleRecord(const Data::Record& record) override {
        // The column is looked up by name on the first row and its index kept for the rows after
        // it, since one statement's rows share their columns. A reader must therefore serve a
        // single statement.
        if (OidColumn < 0)
            for (int column = 0; column < record.GetColumnCount(); ++column)
                if (record.GetColumnName(column) == GetOidColumnName())
                    OidColumn = column;
        // This throws even when unreadable rows are collected, because without an "_oid_" there is
        // no key to file the row's error under.
        if (OidColumn < 0 || record.IsNull(OidColumn))
            Common::ThrowError(MakeProtocolError(
                ErrorWrapped, COMMON_LINE_TAG, u"a row of table '{0}' came without '_oid_'",
                {Schema.GetTableName()}));
        const Common::Guid oid = record.GetGuid(OidColumn);
        Por::Unit object;
        Por::Unit columns;
        Common::Error unreadable;
        // A local error is handed over only when there is a map to put it in. Otherwise the null
        // pointer makes ConvertRow throw.
        if (!ConvertRow(record, Schema, Columns != nullptr, object, columns,
                        Unreadable ? &unreadable : nullptr)) {
            (*Unreadable)[oid].push_back(unreadable);
            // An unreadable row enters neither Rows nor Columns, so for each "_oid_" the entry at
            // a given position in one still belongs to the same position in the other.
            return;
        }
        // Rows sharing an "_oid_" are all kept: two such rows give a vector of two, which lets the
        // caller notice the duplicate.
        Rows[oid].push_back(std::move(object));
        if (Columns)
            (*Columns)[oid].push_back(std::move(columns));
    }

private:
    const ObjectTableSchema& Schema;
    std::map<Common::Guid, std::vector<Por::Unit>>& Rows;
    std::map<Common::Guid, std::vector<Por::Unit>>* Columns;
    std::map<Common::Guid, std::vector<Common::Error>>* Unreadable;
    int OidColumn = -1;
};

}  // namespace

// An oid the table has no row for gets no entry in the maps and is no error, so the caller finds
// the missing ones by looking them up.
Common::Error ReadObjects(const std::vector<Common::Guid>& oids,
                          std::map<Common::Guid, std::vector<Por::Unit>>& rows,
                          const ObjectTableSchema& schema, const QueryCreator& creator,
                          Data::Connection& connection,
                          std::map<Common::Guid, std::vector<Por::Unit>>* columns,
                          std::map<Common::Guid, std::vector<Common::Error>>* unreadable) {
    return Framed("ReadObjects", schema, COMMON_LINE_TAG, [&] {
        // The creator fills the bindings while it writes the text, so the text has to be made
        // before the command that takes both.
        BindValueList bindings;
        const std::string text = creator.ReadObjects(oids, bindings);
        ByOid reader(schema, rows, columns, unreadable);
        Check(creator.MakeCommand(connection, text, bindings)->Execute(reader));
    });
}

// Finds rows by the values of one mapped column, yet files them by "_oid_" like ReadObjects. Which
// value led to which row is not recorded, so the caller has to match them by the objects'
// contents.
Common::Error ReadObjectsByKeyColumn(const std::string& path,
                                     const std::vector<Por::ConstUnit>& values,
                                     std::map<Common::Guid, std::vector<Por::Unit>>& rows,
                                     const ObjectTableSchema& schema, const QueryCreator& creator,
                                     Data::Connection& connection,
                                     std::map<Common::Guid, std::vector<Common::Error>>* unreadable) {
    // Without values the condition would end in "IN ()", which PostgreSQL rejects as a syntax
    // error. Nothing is asked then and the map stays as it was.
    if (values.empty())
        return Common::Error();
    return Framed("ReadObjectsByKeyColumn", schema, COMMON_LINE_TAG, [&] {
        BindValueList bindings;
        std::string list;
        uint32_t number = 0;
        for (const Por::ConstUnit& value : values) {
            // The number is raised here and used again for the placeholder below, so the value and
            // its marker agree: three values get 1, 2 and 3 in the order given. Swapping the two
            // lines would shift them against each other.
            bindings.push_back({std::string(), path, value, ++number, false});
            AppendPlaceholder(list, std::string(), creator.GetMarker(), number);
        }
        // The path is the object's. The schema translates it into the table's column, which is
        // then quoted and qualified with the table's name.
        const std::string condition = schema.GetTableName() + "." +
                                      QuoteColumnPath(schema.GetColumnName(path)) + " IN (" +
                                      list + ")";
        ByOid reader(schema, rows, nullptr, unreadable);
        Check(creator.MakeCommand(connection, creator.ReadRows(condition), bindings)
                  ->Execute(reader));
    });
}

Common::Error ReadRowsAt(const std::vector<WrittenRow>& places,
                         std::map<Common::Guid, std::vector<Por::Unit>>& rows,
                         std::map<Common::Guid, std::vector<Por::Unit>>& columns,
                         const ObjectTableSchema& schema, const QueryCreator& creator,
                         Data::Connection& connection) {
    // Decides between ctid and rowid below. A protocol that is not PostgreSQL's is treated as
    // SQLite's.
    const bool postgres = IsRelPostgresConnectionString(creator.GetProtocol());
    std::string list;
    for (const WrittenRow& row : places) {
        // A row may have been written without its place being known (see Returned::Tell). It is
        // skipped here, so the maps can end up with fewer rows than there are places.
        if (row.Place.empty())
            continue;
        // Two PostgreSQL places give "'(0,1)', '(0,2)'", two SQLite ones "7, 9". The text enters
        // the statement as it is, without escaping, so Place must hold nothing but what the
        // located creates put there: a checked ctid or a number.
        list += (list.empty() ? "" : ", ") + (postgres ? "'" + row.Place + "'" : row.Place);
    }
    // When no row has a known place no statement runs, and the success returned says nothing about
    // the rows having been found.
    if (list.empty())
        return Common::Error();
    const std::string condition =
        schema.GetTableName() + (postgres ? ".ctid IN (" : ".rowid IN (") + list + ")";
    return Framed("ReadRowsAt", schema, COMMON_LINE_TAG, [&] {
        // No map for unreadable rows is given, so a single row that makes no object fails the
        // whole read.
        ByOid reader(schema, rows, &columns);
        Check(creator.MakeCommand(connection, creator.ReadRows(condition), {})->Execute(reader));
    });
}

// Success means that the statement ran, not that a row was stored: a trigger or a conflict clause
// may have dropped it. CreateLocated is the one that tells.
Common::Error Create(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                     const QueryCreator& creator, Data::Connection& connection, bool withBlob) {
    const CommandContext context{connection, schema, creator};
    return Framed("Create", schema, COMMON_LINE_TAG,
                  [&] { Check(MakeCreateCommand(context, object, withBlob)->Execute()); });
}

namespace {

// An SQLite table's schema ("main" unless the name says another) and its bare name, as the
// pragma table functions take them.
std::pair<std::string, std::string> SqliteSchemaAndName(const std::string& table) {
    // Splits at the first dot: "extra.items" gives "extra" and "items", while a plain "items"
    // gives "main" and "items".
    const size_t dot = table.find('.');
    if (dot == std::string::npos)
        return {"main", table};
    return {table.substr(0, dot), table.substr(dot + 1)};
}

}  // namespace

namespace {

// Whether the catalog answers a question about the schema's table with a row: sqlite takes the
// table's bare name and schema (?1, ?2), postgres its name as written ($1). A question the
// catalog cannot answer is traced and answered with otherwise.
bool CatalogHolds(const ObjectTableSchema& schema, const QueryCreator& creator,
                  Data::Connection& connection, const char* sqlite, const char* postgres,
                  bool otherwise) {
    const std::string& table = schema.GetTableName();
    try {
        // The answer depends only on whether a row came, not on what it holds, so the queries are
        // free to select anything.
        if (IsRelSqliteConnectionString(creator.GetProtocol())) {
            const auto [space, name] = SqliteSchemaAndName(table);
            // The order matters: the bare name is bound to ?1 and the schema to ?2, as the queries
            // of LocatesRows and IndexesColumn expect.
            return QueryFirstRow(connection, sqlite, {name, space}, 1).has_value();
        }
        if (IsRelPostgresConnectionString(creator.GetProtocol()))
            return QueryFirstRow(connection, postgres, {table}, 0).has_value();
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
    }
    // Reached after a failed query and also for a protocol that is neither SQLite's nor
    // PostgreSQL's. Each caller picks the answer that suits it when nothing is known.
    return otherwise;
}

}  // namespace

bool LocatesRows(const ObjectTableSchema& schema, const QueryCreator& creator,
                 Data::Connection& connection) {
    // Tells whether a written row can be addressed by its place. In SQLite that takes an ordinary
    // table, no view or virtual table, with wr = 0, since a WITHOUT ROWID table has no rowid. In
    // PostgreSQL it takes a plain table (no view, partitioned or foreign one) without rules, as a
    // rule can turn an INSERT into other statements. When the catalog gives no answer the result
    // is false, so places are not relied on.
    return CatalogHolds(schema, creator, connection,
                        "SELECT name FROM pragma_table_list WHERE name = ?1 AND schema = ?2 AND "
                        "type = 'table' AND wr = 0",
                        "SELECT relname FROM pg_class WHERE oid = to_regclass($1) AND relkind = "
                        "'r' AND NOT relhasrules",
                        false);
}

bool IndexesKeys(const ObjectTableSchema& schema, const QueryCreator& creator,
                 Data::Connection& connection) {
    // An unanswered question counts as indexed here, so false means that the catalog was read and
    // showed no such index.
    return IndexesColumn(schema, creator, connection, GetOidColumnName(), true);
}

bool IndexesColumn(const ObjectTableSchema& schema, const QueryCreator& creator,
                   Data::Connection& connection, const std::string& column, bool otherwise) {
    // The name as an SQL text: a quote doubled.
    std::string literal = "'";
    // The column stands in the text as a literal because CatalogHolds binds just the table's name
    // and schema. A name like a'b becomes 'a''b'.
    for (const char c : column)
        literal += c == '\'' ? std::string("''") : std::string(1, c);
    literal += "'";
    // Only an index's first column counts (seqno = 0), since an index on (a, b) helps to find rows
    // by a but not by b alone. The comparison ignores case, as SQLite does for column names.
    const std::string sqlite =
        "SELECT 1 FROM pragma_index_list(?1, ?2) l, pragma_index_info(l.name, ?2) i WHERE "
        "i.seqno = 0 AND i.name = " + literal + " COLLATE NOCASE";
    // The indkey vector counts from 0, so this is again the index's first column. For an index
    // that starts with an expression the entry is 0, which no column has as its number, so such an
    // index does not match.
    const std::string postgres =
        "SELECT 1 FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
        "i.indkey[0] WHERE i.indrelid = to_regclass($1) AND a.attname = " + literal;
    return CatalogHolds(schema, creator, connection, sqlite.c_str(), postgres.c_str(), otherwise);
}

namespace {

// The row a PostgreSQL create's RETURNING gives back: its place first, then (whole) the row
// itself, so that its proof need not read it. What it tells goes to the row, once the statement
// ran, by Tell.
class Returned final : public Data::RecordHandler {
public:
    // Whole must follow the same test as MakeReturningCreate, which asks for the row's columns
    // only when the schema has no nested tables. The caller's row is emptied at once, so nothing
    // from an earlier use survives a failure.
    Returned(const ObjectTableSchema& schema, WrittenRow& row)
        : Schema(schema), Whole(!schema.HasNestedTables()), Row(row) {
        Row = WrittenRow();
    }
    void HandleRecord(const Data::Record& record) override {
        // One create is expected to write one row. Should the statement give back more, the first
        // one stands.
        if (Seen)
            return;
        Seen = true;
        Place = record.IsNull(0) ? std::string() : record.GetNarrowString(0);
        if (!Whole)
            return;
        // A failure to convert must not fail the create, as the row is already written by then. It
        // is traced, and the row goes on without its object.
        try {
            for (int column = 1; column < record.GetColumnCount(); ++column)
                if (record.GetColumnName(column) == GetOidColumnName() && !record.IsNull(column))
                    Row.Oid = record.GetGuid(column);
            // The 1 skips the leading ctid, so the conversion starts at the table's own first
            // column.
            Row.Object = ConvertRecordToObject(record, Schema, 1);
            Row.Columns = ConvertRecordColumnsToObject(record, Schema, 1);
        } catch (const Common::Error& error) {
            // Its proof reads it, and says why it cannot be read.
            Common::TraceError(4, error);
            // Both are emptied, as the object may have been converted before its columns failed.
            // An "_oid_" already read stays in the row.
            Row.Object = Por::Unit();
            Row.Columns = Por::Unit();
        }
    }
    // Whether the statement wrote a row, and where it lies.
    void Tell() {
        // Kept apart from HandleRecord because a row can arrive although its statement is later
        // found to have failed: callers run this only once they know of success. Landed may be
        // true with an empty Place, when the ctid was NULL or not of the expected form.
        Row.Landed = Seen;
        if (Seen && IsTupleId(Place)) {
            // For a table items and the place (0,1) the condition reads "items.ctid = '(0,1)'".
            Row.Condition = Schema.GetTableName() + ".ctid = '" + Place + "'";
            Row.Place = Place;
        }
    }

private:
    const ObjectTableSchema& Schema;
    const bool Whole;
    WrittenRow& Row;
    bool Seen = false;
    std::string Place;
};

std::shared_ptr<Data::Command> MakeReturningCreate(const CommandContext& context,
                                                   const Por::ConstUnit& object, bool withBlob) {
    // The ctid has to come first: Returned takes column 0 as the place and reads the row from
    // column 1 on.
    return MakeCreateCommand(context, object, withBlob,
                             context.Schema.HasNestedTables() ? " RETURNING ctid"
                                                              : " RETURNING ctid, *");
}

}  // namespace

// Only builds the command and runs nothing, so that several can be sent at once by
// RunLocatedCreates. It asks for a ctid and thus serves PostgreSQL alone. On failure the caller's
// command pointer is left as it was.
Common::Error MakeLocatedCreate(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                                const QueryCreator& creator, Data::Connection& connection,
                                bool withBlob, std::shared_ptr<Data::Command>& command) {
    const CommandContext context{connection, schema, creator};
    return Framed("Create", schema, COMMON_LINE_TAG,
                  [&] { command = MakeReturningCreate(context, object, withBlob); });
}

Common::Error RunLocatedCreates(const std::vector<LocatedCreate>& creates,
                                std::vector<WrittenRow>& rows, size_t& failedAt) {
    // Sized once, before the loop, because each handler keeps a reference to its element. Growing
    // the vector later would leave those references dangling.
    rows.assign(creates.size(), WrittenRow());
    std::vector<Data::Command*> commands;
    // Held by pointer so that the handlers' addresses in the list below stay valid while this
    // vector grows.
    std::vector<std::unique_ptr<Returned>> returned;
    std::vector<Data::RecordHandler*> handlers;
    // Command, handler and row share the index i, which is what lets failedAt pick the right
    // schema and rows afterwards.
    for (size_t i = 0; i < creates.size(); ++i) {
        commands.push_back(creates[i].Command.get());
        returned.push_back(std::make_unique<Returned>(*creates[i].Schema, rows[i]));
        handlers.push_back(returned.back().get());
    }
    const Common::Error error = Data::PostgreSQL::ExecuteTogether(commands, handlers, failedAt);
    // Only the creates before the failed one are reported as landed: with three creates and
    // failedAt 1, rows[0] is told and the other two are not.
    for (size_t i = 0; i < failedAt && i < creates.size(); ++i)
        returned[i]->Tell();
    if (error.IsSuccess())
        return error;
    // The error is wrapped with the failed create's own schema, so its text names the right table
    // and key. This relies on failedAt being a valid index whenever an error is returned.
    return Framed("Create", *creates[failedAt].Schema, COMMON_LINE_TAG,
                  [&] { Common::ThrowError(error); });
}

Common::Error CreateLocated(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                            const QueryCreator& creator, Data::Connection& connection,
                            bool withBlob, WrittenRow& row) {
    const CommandContext context{connection, schema, creator};
    const std::string& table = schema.GetTableName();
    // Emptied before anything can fail, so a failed create does not leave an earlier row's place
    // behind.
    row = WrittenRow();
    if (IsRelPostgresConnectionString(creator.GetProtocol()))
        return Framed("Create", schema, COMMON_LINE_TAG, [&] {
            Returned written(schema, row);
            // A failing statement throws here, before Tell, so Landed and Place are set for a
            // completed create only.
            Check(MakeReturningCreate(context, object, withBlob)->Execute(written));
            written.Tell();
        });
    return Framed("Create", schema, COMMON_LINE_TAG, [&] {
        // The statement gives back the rowid of the row it inserted, and no row when a
        // conflict clause or a trigger dropped it.
        class Returned final : public Data::RecordHandler {
        public:
            void HandleRecord(const Data::Record& record) override {
                // The rowid is taken from the first row only, which is why Seen is set after this
                // test and not before it.
                if (!Seen && !record.IsNull(0))
                    Rowid = std::to_string(record.GetInt64(0));
                Seen = true;
            }
            bool Seen = false;
            std::string Rowid;
        };
        Returned written;
        Check(MakeCreateCommand(context, object, withBlob, " RETURNING rowid")->Execute(written));
        // Set from whether a row came back, not from the rowid, so a row whose rowid is NULL
        // counts as landed without a place.
        row.Landed = written.Seen;
        if (!written.Rowid.empty()) {
            // For a table items and rowid 7 the condition reads "items.rowid = 7", and the place
            // is the bare "7" that ReadRowsAt lists.
            row.Condition = table + ".rowid = " + written.Rowid;
            row.Place = written.Rowid;
        }
    });
}

Common::Error ReadObjectAt(const Por::ConstUnit& key, const std::string& row, Por::Unit& target,
                           const ObjectTableSchema& schema, const QueryCreator& creator,
                           Data::Connection& connection, Por::Unit* columns,
                           Common::Error* unreadable) {
    const CommandContext context{connection, schema, creator};
    std::shared_ptr<Data::Command> command;
    // Only building the command is framed. An error that Execute returns below goes back as it is,
    // without the operation's text around it, so callers see its own code directly.
    const Common::Error built = Framed("ReadObject", schema, COMMON_LINE_TAG, [&] {
        command = row.empty() ? MakeReadCommand(context, key)
                              : MakeReadAtCommand(context, key, row);
    });
    if (!built.IsSuccess())
        return built;
    ObjectReporter reporter(target, schema, columns, unreadable);
    const Common::Error error = command->Execute(reporter);
    return error.IsSuccess() ? Common::Error() : error;
}

Common::Error Update(const Por::ConstUnit& key, const Por::ConstUnit& object,
                     const ObjectTableSchema& schema, const QueryCreator& creator,
                     Data::Connection& connection, bool withBlob) {
    const CommandContext context{connection, schema, creator};
    // How many rows matched is not looked at here, so a key that finds no row is not reported by
    // this function itself.
    return Framed("Update", schema, COMMON_LINE_TAG,
                  [&] { Check(MakeUpdateCommand(context, key, object, withBlob)->Execute()); });
}

Common::Error Delete(const Por::ConstUnit& key, const ObjectTableSchema& schema,
                     const QueryCreator& creator, Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("Delete", schema, COMMON_LINE_TAG,
                  [&] { Check(MakeDeleteCommand(context, key)->Execute()); });
}

Common::Error SelectObjectsBy(const ReportSpecification& specification, ObjectConsumer& consumer,
                              const ObjectTableSchema& schema, const QueryCreator& creator,
                              Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("SelectObjectsBy", schema, COMMON_LINE_TAG, [&] {
        const auto& pattern = specification.GetPatternView();
        // Three kinds of request end here. A general raw query gives units shaped by its own
        // columns, an object raw query must yield rows the table's schema can convert, and
        // anything else becomes a statement built from the specification. In all three the
        // consumer is called while the statement runs, so it may have received objects before an
        // error is returned.
        if (IsGeneralSqlQuery(pattern)) {
            UnitsReporter reporter(consumer);
            Check(
                MakeGeneralRawSqlCommand(context, GetGeneralSqlQuery(pattern))->Execute(reporter));
            return;
        }
        const std::shared_ptr<Data::Command> command =
            IsObjectSqlQuery(pattern) ? MakeObjectRawSqlCommand(context, GetObjectSqlQuery(pattern))
                                      : MakeSelectByCommand(context, specification);
        ObjectsReporter reporter(consumer, schema);
        Check(command->Execute(reporter));
    });
}

Common::Error DeleteBy(const ReportSpecification& specification, const ObjectTableSchema& schema,
                       const QueryCreator& creator, Data::Connection& connection,
                       uint64_t* removed) {
    const CommandContext context{connection, schema, creator};
    return Framed("DeleteBy", schema, COMMON_LINE_TAG, [&] {
        RefuseRawSql(specification);
        // The count has to come before the delete, as afterwards no row would match. It is added
        // to what the caller has: 5 before and 3 matching rows give 8, so the caller must set a
        // starting value. The sum is raised before the delete runs and so means something only on
        // success.
        if (removed) {
            ObjectCounter counter;
            Check(MakeCountCommand(context, specification)->Execute(counter));
            *removed += counter.Count;
        }
        Check(MakeDeleteCommand(context, specification)->Execute());
    });
}

Common::Error CountRowChanges(const ObjectTableSchema& schema, Data::Connection& connection,
                              Data::RowChanges& changes) {
    return Framed("CountRowChanges", schema, COMMON_LINE_TAG, [&] {
        // A connection that can count its own changes fills them in and the work is done. The
        // server's statistics below are the fallback, for PostgreSQL only.
        if (connection.CountRowChanges(changes))
            return;
        if (!IsRelPostgresConnectionString(schema.GetProtocol()))
            Common::ThrowError(MakeOperationNotSupportedError(
                COMMON_LINE_TAG, "the connection does not count the rows it changes"));
        // The statistics of the open transaction, trigger- and rule-made writes included, of
        // every table but the catalogs' and TOAST's (a long value's TOAST rows are its row's) and
        // the session's own temporary ones, which go with the session.
        const auto counted = QueryFirstRow(
            connection,
            "SELECT CAST(COALESCE(SUM(n_tup_ins), 0) AS TEXT), CAST(COALESCE(SUM(n_tup_upd), 0) "
            "AS TEXT), CAST(COALESCE(SUM(n_tup_del), 0) AS TEXT), current_setting('track_counts') "
            "FROM pg_stat_xact_user_tables s WHERE NOT EXISTS (SELECT 1 FROM pg_class c WHERE "
            "c.oid = s.relid AND c.relpersistence = 't')",
            {}, 1);
        // With track_counts off the server's counters do not move, and their zeros would read as a
        // write that changed nothing. The setting is read in the same statement and anything but
        // "on" is refused.
        if (!counted || counted->at(3) != "on")
            Common::ThrowError(MakeOperationNotSupportedError(
                COMMON_LINE_TAG,
                "the server counts no row changes (track_counts is off), so the rows a write "
                "changed cannot be checked; set track_counts on for the database"));
        // The query's COALESCE makes these digits even when no table has statistics. An empty text
        // would make stoull throw an exception that Framed does not catch.
        changes.Inserted = std::stoull(counted->at(0));
        changes.Updated = std::stoull(counted->at(1));
        changes.Deleted = std::stoull(counted->at(2));
    });
}

Common::Error FindForeignLocks(const ObjectTableSchema& schema,
                               const std::vector<std::string>& ownTables,
                               Data::Connection& connection, std::string& relations) {
    // Cleared first, so an empty text means that no such lock was found, or that the database is
    // not PostgreSQL and was not asked.
    relations.clear();
    if (!IsRelPostgresConnectionString(schema.GetProtocol()))
        return Common::Error();
    return Framed("FindForeignLocks", schema, COMMON_LINE_TAG, [&] {
        std::string tuples;
        for (const char* table : Dml::PostgreSQL::TupleStoreTables)
            tuples += std::string(tuples.empty() ? "" : ", ") + "'" + table + "'";
        // All names travel as one bound text, joined by line breaks and split at them again in the
        // query. A name therefore must not contain a line break itself.
        std::string names;
        for (const std::string& table : ownTables)
            names += (names.empty() ? "" : "\n") + table;
        // The recursion starts from the mapped tables and follows each view's rewrite rule to what
        // it reads; UNION drops repeats, so it ends. Only granted locks of this very session
        // count. A tuple store's table is known by its ending: were "units" in the list, "aunits"
        // would count if its schema also holds "anormtuple". A table named just "units" has no
        // prefix to compare, so any name ending in "normtuple" there suffices.
        const auto found = QueryFirstRow(
            connection,
            // The store's own relations: the mapped tables, as its statements name them, and
            // what a mapped view reads, down to its tables. A tuple store's table (a core of
            // the configuration may keep one in this database, in any schema) is one whose
            // schema holds that store's "normtuple". A TOAST table or an index counts as its
            // table, and a TOAST table is named by it. Locks that change or lose no row of the
            // stores do not count: serializable's predicate locks (SIReadLock), ANALYZE's
            // (ShareUpdateExclusiveLock), those on the session's own temporary relations, which
            // go with the session, and those on any other relation of the database's, whose
            // rows are no store's.
            "WITH RECURSIVE own(oid) AS (SELECT to_regclass(n)::oid FROM "
            "unnest(string_to_array($1, E'\\n')) n WHERE to_regclass(n) IS NOT NULL UNION SELECT "
            "d.refobjid FROM own o JOIN pg_rewrite r ON r.ev_class = o.oid JOIN pg_depend d ON "
            "d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid AND d.refclassid = "
            "'pg_class'::regclass AND d.refobjid <> o.oid) SELECT string_agg(name || ' (' || modes "
            "|| ')', ', ' ORDER BY name) FROM (SELECT COALESCE((SELECT t.oid::regclass::text FROM "
            "pg_class t WHERE t.reltoastrelid = l.relation), l.relation::regclass::text) AS name, "
            "string_agg(DISTINCT l.mode, ', ') AS modes FROM pg_locks l JOIN pg_class c ON c.oid "
            "= COALESCE((SELECT t.oid FROM pg_class t WHERE t.reltoastrelid = l.relation), "
            "(SELECT i.indrelid FROM pg_index i WHERE i.indexrelid = l.relation), l.relation) "
            "WHERE l.pid = pg_backend_pid() AND l.locktype = 'relation' AND l.granted AND l.mode "
            "NOT IN ('AccessShareLock', 'RowShareLock', 'RowExclusiveLock', "
            "'ShareUpdateExclusiveLock', 'SIReadLock') AND c.relpersistence <> 't' AND (c.oid IN "
            "(SELECT oid FROM own) OR EXISTS (SELECT 1 FROM unnest(ARRAY[" +
                tuples +
                "]) s WHERE right(c.relname, length(s)) = s AND EXISTS (SELECT 1 FROM pg_class n "
                "WHERE n.relnamespace = c.relnamespace AND (n.relname = left(c.relname, "
                "length(c.relname) - length(s)) || 'normtuple' OR (c.relname = s AND n.relname "
                "LIKE '%normtuple'))))) GROUP BY 1) locked",
            {names}, 0);
        // The aggregate gives one row even when no lock matches. Its value is then NULL, which
        // FirstRow turns into the empty text.
        if (found)
            relations = found->at(0);
    });
}

Common::Error CountObjects(const ReportSpecification& specification, ObjectConsumer& consumer,
                           const ObjectTableSchema& schema, const QueryCreator& creator,
                           Data::Connection& connection) {
    const CommandContext context{connection, schema, creator};
    return Framed("CountObjects", schema, COMMON_LINE_TAG, [&] {
        RefuseRawSql(specification);
        ObjectCounter counter;
        Check(MakeCountCommand(context, specification)->Execute(counter));
        // The consumer gets a single object carrying the count, also when it is 0, and gets it
        // only after the statement succeeded.
        Por::Unit counterObject = Query::SetCounterValue(
            Query::GetCounterObjectTemplate(specification.GetOptions()), counter.Count);
        consumer.OnObject(counterObject);
    });
}

}  // namespace Dml::Relational::Detail
