// What a PostgreSQL trial or opening holds while a core's scripts run in its transaction: the
// watched tables, against other sessions' writes (a script's write through a session of its own
// waits instead of being done unseen), and the sequences those tables depend on, given new
// storage in the transaction so that its rollback undoes what a script did to them; a sequence
// it cannot hold so is read before and after, for the caller to tell a change.
#include "dml/relational/script_rows.h"

#include "db/data_connection.h"
#include "db/service_table.h"
#include "dml/relational/script_rows_detail.h"

#include <string>
#include <utility>
#include <vector>

namespace Dml::Relational {
namespace {

using Detail::Literal;
using Detail::ReadTextRows;

// The sequences among the catalog numbers (a SQL array of them), each row: its number, its
// name, whether the role may alter it, how it may read it ("select": its whole state; "usage":
// the last value given alone; empty: not at all), whether it may set it, and its increment.
std::vector<std::vector<std::string>> SequencesAmong(Data::Connection& connection,
                                                     const std::string& ids) {
    return ReadTextRows(
        connection,
        "SELECT q.oid::text, quote_ident(n.nspname) || '.' || quote_ident(q.relname), "
        "(pg_has_role(q.relowner, 'USAGE') AND has_schema_privilege(n.oid, 'USAGE') AND "
        "q.relpersistence <> 't')::text, CASE WHEN has_sequence_privilege(q.oid, 'SELECT') AND "
        "has_schema_privilege(n.oid, 'USAGE') THEN 'select' WHEN has_sequence_privilege(q.oid, "
        "'SELECT, USAGE') THEN 'usage' ELSE '' END, has_sequence_privilege(q.oid, "
        "'UPDATE')::text, s.seqincrement::text FROM pg_class AS q JOIN pg_namespace AS n ON "
        "n.oid = q.relnamespace JOIN pg_sequence AS s ON s.seqrelid = q.oid WHERE q.oid = ANY (" +
            ids + ") AND q.relkind = 'S' ORDER BY q.oid",
        6);
}

// A sequence's state as SequencesAmong gives its row, read now.
SequenceState ReadSequenceState(Data::Connection& connection,
                                const std::vector<std::string>& row) {
    SequenceState state{row[0], row[1], std::string(), row[4] == "true"};
    if (row[3] == "select")
        state.Held = ReadTextRows(connection,
                                  "SELECT 'last_value ' || last_value || ', is_called ' || "
                                  "is_called FROM " + row[1],
                                  1)
                         .front()
                         .front();
    else if (row[3] == "usage")
        state.Held = ReadTextRows(connection,
                                  "SELECT coalesce('last_value ' || pg_sequence_last_value(" +
                                      row[0] + "), 'is_called false')",
                                  1)
                         .front()
                         .front();
    return state;
}

}  // namespace

namespace Detail {

// The rows of a statement, each row's columns as text (NULL as empty); a read that fails throws
// its error.
std::vector<std::vector<std::string>> ReadTextRows(Data::Connection& connection,
                                                   const std::string& sql, int width) {
    class Collect final : public Data::RecordHandler {
    public:
        explicit Collect(int width) : Width(width) {}
        void HandleRecord(const Data::Record& record) override {
            std::vector<std::string> row;
            for (int column = 0; column < Width; ++column)
                row.push_back(record.IsNull(column) ? std::string()
                                                    : record.GetNarrowString(column));
            Rows.push_back(std::move(row));
        }
        const int Width;
        std::vector<std::vector<std::string>> Rows;
    } rows(width);
    const Common::Error result = connection.CreateCommand(sql)->Execute(rows);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(rows.Rows);
}

}  // namespace Detail

void HoldPostgresTablesAgainstWrites(Data::Connection& connection,
                                     const std::vector<std::string>& tables) {
    if (tables.empty())
        return;
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Names += (Names.empty() ? "" : ", ") + record.GetNarrowString(0);
        }
        std::string Names;
    } reached, held;
    const auto run = [&connection](const std::string& sql, Data::RecordHandler* handler) {
        const Common::Error result = handler ? connection.CreateCommand(sql)->Execute(*handler)
                                             : connection.CreateCommand(sql)->Execute();
        if (!result.IsSuccess())
            Common::ThrowError(result);
    };
    // A name in a schema the role may not use (another role's, which another core of the
    // database maps) leads the role to nothing it may hold, and looking it up would fail: it is
    // left out before the others are looked up.
    std::string listed;
    for (const std::string& table : tables)
        listed += (listed.empty() ? "'" : ", '") + Literal(table) + "'";
    run("SELECT 'to_regclass(' || quote_literal(t.name) || ')' FROM unnest(ARRAY[" + listed +
            "]::text[]) AS t(name) WHERE cardinality(parse_ident(t.name)) < 2 OR NOT EXISTS "
            "(SELECT 1 FROM pg_namespace AS n WHERE n.nspname = (parse_ident(t.name))["
            "cardinality(parse_ident(t.name)) - 1] AND NOT has_schema_privilege(n.oid, 'USAGE'))",
        &reached);
    if (reached.Names.empty())
        return;
    const std::string& names = reached.Names;
    run("SELECT c.oid::regclass::text FROM pg_class AS c WHERE c.oid IN (" + names +
            ") AND c.relkind IN ('r', 'p', 'v') AND has_table_privilege(c.oid, 'UPDATE, DELETE, "
            "TRUNCATE') ORDER BY c.oid",
        &held);
    if (!held.Names.empty())
        run("LOCK TABLE " + held.Names + " IN SHARE ROW EXCLUSIVE MODE", nullptr);
}

std::vector<SequenceState> HoldPostgresSequences(Data::Connection& connection,
                                                 const std::vector<std::string>& relations) {
    if (relations.empty())
        return {};
    std::string ids;
    for (const std::string& relation : relations)
        ids += (ids.empty() ? "" : ", ") + relation;
    // Each relation reached and what it reads, inherits or takes values from; the sequences
    // among them are those it depends on.
    const std::vector<std::vector<std::string>> reached = ReadTextRows(
        connection,
        "WITH RECURSIVE reached(relation) AS (SELECT unnest(ARRAY[" + ids + "]::oid[]) UNION "
        "SELECT next.relation FROM reached CROSS JOIN LATERAL (SELECT d.refobjid FROM pg_rewrite "
        "AS r JOIN pg_depend AS d ON d.classid = 'pg_rewrite'::regclass AND d.objid = r.oid "
        "WHERE r.ev_class = reached.relation AND d.refclassid = 'pg_class'::regclass UNION ALL "
        "SELECT d.refobjid FROM pg_attrdef AS a JOIN pg_depend AS d ON d.classid = "
        "'pg_attrdef'::regclass AND d.objid = a.oid WHERE a.adrelid = reached.relation AND "
        "d.refclassid = 'pg_class'::regclass UNION ALL SELECT d.refobjid FROM pg_policy AS p "
        "JOIN pg_depend AS d ON d.classid = 'pg_policy'::regclass AND d.objid = p.oid WHERE "
        "p.polrelid = reached.relation AND d.refclassid = 'pg_class'::regclass UNION ALL SELECT "
        "d.objid FROM pg_depend AS d WHERE d.classid = 'pg_class'::regclass AND d.refclassid = "
        "'pg_class'::regclass AND d.refobjid = reached.relation AND d.deptype = 'i' UNION ALL "
        "SELECT i.inhrelid FROM pg_inherits AS i WHERE i.inhparent = reached.relation) AS "
        "next(relation)) SELECT coalesce(string_agg(relation::text, ', '), '') FROM reached",
        1);
    const std::string all = reached.front().front();
    if (all.empty())
        return {};
    std::vector<SequenceState> unheld;
    // One at a time in the order of their catalog numbers, as two trials take them alike. An
    // alteration that fails (the sequence went meanwhile) is undone alone and the sequence
    // watched as one the role may not alter.
    for (const std::vector<std::string>& row :
         SequencesAmong(connection, "ARRAY[" + all + "]::oid[]")) {
        if (row[2] == "true") {
            Dml::ExecuteSql(connection, "SAVEPOINT hold_sequence");
            const Common::Error altered =
                connection
                    .CreateCommand("ALTER SEQUENCE " + row[1] + " INCREMENT BY " + row[5])
                    ->Execute();
            if (altered.IsSuccess()) {
                Dml::ExecuteSql(connection, "RELEASE SAVEPOINT hold_sequence");
                continue;
            }
            Dml::ExecuteSql(connection, "ROLLBACK TO SAVEPOINT hold_sequence");
            Dml::ExecuteSql(connection, "RELEASE SAVEPOINT hold_sequence");
        }
        unheld.push_back(ReadSequenceState(connection, row));
    }
    return unheld;
}

std::vector<SequenceState> ReadPostgresSequences(Data::Connection& connection,
                                                 const std::vector<SequenceState>& sequences) {
    std::string ids;
    for (const SequenceState& sequence : sequences)
        ids += (ids.empty() ? "" : ", ") + sequence.Id;
    std::vector<SequenceState> states;
    if (ids.empty())
        return states;
    for (const std::vector<std::string>& row :
         SequencesAmong(connection, "ARRAY[" + ids + "]::oid[]"))
        states.push_back(ReadSequenceState(connection, row));
    return states;
}

}  // namespace Dml::Relational
