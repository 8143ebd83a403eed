// The trial of a "rel-postgres" core's scripts (DryRunPostgresCore): they run twice in one
// transaction of a new session that is rolled back, the watched tables held against other
// sessions' writes, the sequences they depend on held where the role may, the database's event
// triggers off, each script watched (the rows and mapped tables there before the run, the names
// a session finds, event triggers it makes, statements it leaves running on its dblink
// connections); then each mapped table is read from the catalog: a temporary one, one under
// row-level security that hides rows from its reader, a foreign table that cannot be read, and
// its declared columns. A sequence the trial could not hold is read again after it, and a change
// is told.
#include "migration/copy/judgement/relational_checks.h"

#include "common/format.h"
#include "common/trace.h"
#include "db/data_connection.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/script_rows.h"
#include "migration/copy/judgement/object_lists.h"
#include "migration/copy/judgement/relational_checks_detail.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using Relational::Fingerprinter;
using Relational::FirstTableChanged;
using Relational::TableFingerprints;
using Detail::CoreMapping;
using Detail::TextLiteralBody;
using Detail::PostgresTablesLedTo;

// The names the other cores sharing the database map (sharing) that the core's own mapping does
// not, each read as that core reads it (OtherCoresReaders).
std::map<std::string, Relational::SessionNames> SharingReaders(
    const CoreMapping& mapping, const std::vector<ConnectionStringValue>& sharing) {
    std::vector<ParsedConnectionString> others;
    for (const ConnectionStringValue& other : sharing)
        others.push_back(other.GetParts());
    std::map<std::string, Relational::SessionNames> readers;
    for (auto& [table, reader] : Relational::PostgreSQL::OtherCoresReaders(others))
        if (mapping.Names.count(table) == 0)
            readers.emplace(table, std::move(reader));
    return readers;
}

// Whether row-level security hides rows from a reading of a mapped table, and where it does,
// the table whose rows it hides and the role the reading takes the rights of.
struct RowSecurityHiding {
    std::string Table;  // empty for the mapped table itself
    std::string Role;
    bool Hides = false;
};

// The line refusing a mapped table (its reading, as RowSecurityHiding tells) under row-level
// security that the role the reading takes the rights of does not bypass: the table's policies
// hide from the role the rows they do not pass, so a copy out would leave their objects out and
// a copy in could not write them.
Common::String RowSecurityHidesRows(const ConnectionStringValue& core, const std::string& table,
                                    const RowSecurityHiding& hiding) {
    const Common::String role = Common::FromUtf8(hiding.Role);
    const Common::String hidden =
        hiding.Table.empty()
            ? Common::FormatPlaceholders(
                  u"table '{0}' is under row-level security, which hides rows from role '{1}', "
                  u"the core's",
                  Common::FromUtf8(table), role)
            : Common::FormatPlaceholders(
                  u"table '{0}' reads the rows of table '{1}' with the rights of role '{2}', and "
                  u"row-level security on it hides rows from that role",
                  {Common::FromUtf8(table), Common::FromUtf8(hiding.Table), role});
    return Common::FormatPlaceholders(
        u"Relational core '{0}': {1}: a copy out would leave out the objects of the rows its "
        u"policies do not pass, and a copy in could not write them. Run the copy as a role that "
        u"bypasses it (a superuser, a role with BYPASSRLS, or the table's owner where the table "
        u"does not force it), or disable it on the table. Nothing was written.",
        core.GetLocation(), hidden);
}

// Whether row-level security hides rows from a reading of the table the store's statements name,
// as the connection finds it, and of which table for which role. The session's role reads the
// table; a view reads the relations it names with its owner's rights, or the reader's where it
// is security_invoker, through views on views. Security applies to a table (or a partitioned
// one) that has it enabled, for a role that is neither a superuser nor one with BYPASSRLS, nor a
// role with the rights of the table's owner where the table does not force it, as the server
// decides.
RowSecurityHiding PostgresRowSecurityHiding(Data::Connection& connection,
                                            const std::string& table) {
    const std::string mapped = "to_regclass('" + TextLiteralBody(table) + "')::oid";
    const std::vector<std::vector<std::string>> rows = ReadRows(
        connection,
        "WITH RECURSIVE walk(relation, reader) AS (SELECT " + mapped + ", (SELECT oid FROM "
        "pg_roles WHERE rolname = current_user) UNION SELECT d.refobjid, CASE WHEN coalesce(("
        "SELECT o.option_value::boolean FROM pg_options_to_table(v.reloptions) AS o WHERE "
        "o.option_name = 'security_invoker'), false) THEN walk.reader ELSE v.relowner END FROM "
        "walk JOIN pg_class AS v ON v.oid = walk.relation AND v.relkind = 'v' JOIN pg_rewrite AS "
        "r ON r.ev_class = v.oid JOIN pg_depend AS d ON d.classid = 'pg_rewrite'::regclass AND "
        "d.objid = r.oid AND d.refclassid = 'pg_class'::regclass AND d.refobjid <> v.oid) SELECT "
        "CASE WHEN c.oid = " + mapped + " THEN '' ELSE n.nspname || '.' || c.relname END, "
        "a.rolname FROM walk JOIN pg_class AS c ON c.oid = walk.relation JOIN pg_namespace AS n "
        "ON n.oid = c.relnamespace JOIN pg_roles AS a ON a.oid = walk.reader WHERE c.relkind IN "
        "('r', 'p') AND c.relrowsecurity AND NOT a.rolsuper AND NOT a.rolbypassrls AND "
        "(c.relforcerowsecurity OR NOT pg_has_role(walk.reader, c.relowner, 'USAGE')) ORDER BY "
        "1, 2 LIMIT 1",
        2);
    if (rows.empty())
        return RowSecurityHiding();
    return RowSecurityHiding{rows.front()[0], rows.front()[1], true};
}

// Whether the table the store's statements name, as the connection finds it, is temporary.
bool PostgresTableIsTemporary(Data::Connection& connection, const std::string& table) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record&) override { Found = true; }
        bool Found = false;
    } collect;
    const Common::Error result =
        connection
            .CreateCommand("SELECT 1 FROM pg_class WHERE oid = to_regclass('" +
                           TextLiteralBody(table) + "') AND relpersistence = 't'")
            ->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return collect.Found;
}

// The columns of the table in the PostgreSQL database: the catalog's text of each column's type
// (a domain's base type, through domains over domains, with the modifier the innermost domain
// gives it), whether it is generated and whether it or a domain of it has a default. The table is named as the store's statements name it,
// unquoted. Nothing for a table the database lacks.
std::map<std::string, DeclaredColumn> PostgresDeclaredColumns(Data::Connection& connection,
                                                              const std::string& table) {
    class Collect final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            Columns[record.GetNarrowString(0)] = {record.GetNarrowString(1),
                                                  record.GetNarrowString(2) == "t",
                                                  record.GetNarrowString(3) == "t", ""};
        }
        std::map<std::string, DeclaredColumn> Columns;
    } collect;
    const std::string literal = TextLiteralBody(table);
    const std::unique_ptr<Data::Command> command = connection.CreateCommand(
        "WITH RECURSIVE typed(name, generated, defaulted, type, modifier) AS (SELECT "
        "a.attname::text, a.attgenerated <> '', a.atthasdef, a.atttypid, a.atttypmod FROM "
        "pg_attribute AS a WHERE a.attrelid = to_regclass('" + literal + "') AND a.attnum > 0 "
        "AND NOT a.attisdropped UNION ALL SELECT typed.name, typed.generated, typed.defaulted OR "
        "t.typdefault IS NOT NULL, t.typbasetype, t.typtypmod FROM typed JOIN pg_type AS t ON "
        "t.oid = typed.type WHERE t.typtype = 'd') SELECT typed.name, format_type(typed.type, "
        "typed.modifier), CASE WHEN typed.generated THEN 't' ELSE 'f' END, CASE WHEN "
        "typed.defaulted THEN 't' ELSE 'f' END FROM typed JOIN pg_type AS t ON t.oid = typed.type "
        "WHERE t.typtype <> 'd'");
    const Common::Error result = command->Execute(collect);
    if (!result.IsSuccess())
        Common::ThrowError(result);
    return std::move(collect.Columns);
}

// Whether a row of defaults inserted into the table (its catalog number) runs no function made
// after the server's set-up (a user's or an extension's) other than through the table's
// triggers and rules: it is an ordinary table, not a partition (whose insert would check its
// parent's key), and none of its defaults, generated columns, constraints, indexes and policies,
// nor the types of its columns (a domain's checks and default), reaches one, through operators,
// operator classes and access methods too.
bool ProbeRowRunsNoUserFunction(Data::Connection& connection, const std::string& id) {
    return ExecuteExistsQuery(
        connection,
        "WITH RECURSIVE reached(classid, objid) AS (SELECT 'pg_class'::regclass::oid, " + id +
            "::oid UNION SELECT CASE WHEN d.classid = r.classid AND d.objid = r.objid THEN "
            "d.refclassid ELSE d.classid END, CASE WHEN d.classid = r.classid AND d.objid = "
            "r.objid THEN d.refobjid ELSE d.objid END FROM reached AS r JOIN pg_depend AS d ON "
            "(d.classid = r.classid AND d.objid = r.objid AND d.refclassid IN "
            "('pg_proc'::regclass, 'pg_operator'::regclass, 'pg_type'::regclass, "
            "'pg_opclass'::regclass, 'pg_opfamily'::regclass, 'pg_am'::regclass)) OR "
            "(d.refclassid = r.classid AND d.refobjid = r.objid AND ((r.classid = "
            "'pg_class'::regclass AND d.classid IN ('pg_attrdef'::regclass, "
            "'pg_constraint'::regclass, 'pg_class'::regclass, 'pg_policy'::regclass)) OR "
            "(r.classid = 'pg_type'::regclass AND d.classid = 'pg_constraint'::regclass) OR "
            "(r.classid = 'pg_opfamily'::regclass AND d.classid IN ('pg_amop'::regclass, "
            "'pg_amproc'::regclass))))) SELECT 1 FROM pg_class WHERE oid = " + id +
            " AND relkind = 'r' AND NOT relispartition AND NOT EXISTS (SELECT 1 FROM reached "
            "WHERE classid = 'pg_proc'::regclass AND objid >= 16384)");
}

// The statements that turn the table's (its catalog number) enabled triggers and rules off, or
// (restoring) each back on as it was: ALWAYS and REPLICA ones too, which a session's replica
// role would not hold back. Internal triggers (a foreign key's checks) are left as they are.
std::vector<std::string> TriggerAndRuleSwitches(Data::Connection& connection, const std::string& id,
                                                bool restoring) {
    const std::string verb = restoring ? "CASE enabled WHEN 'A' THEN 'ENABLE ALWAYS' WHEN 'R' "
                                         "THEN 'ENABLE REPLICA' ELSE 'ENABLE' END"
                                       : "'DISABLE'";
    const std::shared_ptr<StringSet> statements = ReadStringSet(
        connection, "SELECT format('ALTER TABLE %s %s %s %I', " + id + "::oid::regclass, " + verb +
                        ", kind, name) FROM (SELECT 'TRIGGER' AS kind, tgname AS name, tgenabled "
                        "AS enabled FROM pg_trigger WHERE tgrelid = " + id + " AND NOT "
                        "tgisinternal UNION ALL SELECT 'RULE', rulename, ev_enabled FROM "
                        "pg_rewrite WHERE ev_class = " + id + ") AS switched WHERE enabled <> 'D'");
    std::vector<std::string> narrow;
    for (const Common::String& statement : *statements)
        narrow.push_back(Common::ToUtf8(statement));
    return narrow;
}

// Gives the mapped table the scripts made (as the store's statements name it, and its catalog
// number) a row of its defaults, as a store's table holds its objects. The insert runs none of
// the users' code: code that reached another session (dblink) would have it commit on its own,
// which the dry run's rollback does not undo. The table's triggers and rules are off for the
// insert and back as they were before the scripts run again. Conservatively, a table gets no
// row where its insert would run other such code (ProbeRowRunsNoUserFunction), where the run's
// role may not turn its triggers off (another role owns it), or where turning them off would
// fire an enabled event trigger.
void GivePostgresProbeRow(Data::Connection& connection, const std::string& table,
                          const std::string& id) {
    ExecuteSql(connection, "SAVEPOINT dry_run_row");
    try {
        if (ProbeRowRunsNoUserFunction(connection, id)) {
            const std::vector<std::string> off = TriggerAndRuleSwitches(connection, id, false);
            const std::vector<std::string> on = TriggerAndRuleSwitches(connection, id, true);
            if (off.empty() || FiringEventTriggers(connection, "true").empty()) {
                for (const std::string& statement : off)
                    ExecuteSql(connection, statement);
                ExecuteSql(connection, "INSERT INTO " + table + " DEFAULT VALUES");
                for (const std::string& statement : on)
                    ExecuteSql(connection, statement);
                ExecuteSql(connection, "RELEASE SAVEPOINT dry_run_row");
                return;
            }
        }
    } catch (const Common::Error& error) {
        // The insert failed (a column without a default that takes no NULL) or a step of it was
        // not the run's to take: the table is left without a row, which only narrows what the
        // second run can see; the dry run goes on.
        Common::TraceError(4, error);
    }
    ExecuteSql(connection, "ROLLBACK TO SAVEPOINT dry_run_row");
}

// The line refusing a script after which an event trigger fires: the trial turned every one
// off before the scripts (TurnOffEventTriggers), so one that fires after a script was made or
// enabled by it, and the store's opening would leave it firing on every later statement of the
// database. Empty when none fires.
Common::String ScriptMakesEventTriggers(const ConnectionStringValue& core,
                                        const std::string& path, Data::Connection& connection) {
    const std::vector<Common::String> made = FiringEventTriggers(connection, "true");
    if (made.empty())
        return Common::String();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': its script '{1}' makes or enables event triggers ({2}), which "
        u"fire on the statements of every session of the database, in any schema, the store's "
        u"openings and the checks before each copy among them, and what they do through another "
        u"session cannot be undone. Take the statement out of the script. Nothing was written.",
        {core.GetLocation(), Common::FromUtf8(path), Detail::ItemList(made)});
}

// The line refusing a mapped foreign table whose rows its wrapper cannot read (why: the
// server's reason): the store reads each mapped table when it opens the core.
Common::String ForeignTableUnread(const ConnectionStringValue& core, const std::string& table,
                                  const std::string& why) {
    return Common::FormatPlaceholders(
        u"Relational core '{0}': table '{1}' is a foreign table whose rows cannot be read ({2}), "
        u"and the store reads each mapped table when it opens the core. Make the table it reads "
        u"or map another. Nothing was written.",
        core.GetLocation(), Common::FromUtf8(table), Common::FromUtf8(why));
}

// Whether the foreign table (as the store's statements name it, and its catalog number) reads
// a table of the session's own database that the session finds: one the scripts made in the
// trial's transaction, which the wrapper's own session cannot see until the opening commits it.
bool ReadsTableOfTheTrial(Data::Connection& connection, const std::string& table,
                          const std::string& id) {
    const std::string database = Data::PostgreSQL::RunningDatabaseIdentity(connection);
    const std::string own = database + "/";
    for (const std::string& relation : PostgresTablesLedTo(connection, database, table).Relations)
        if (relation.rfind(own, 0) == 0 &&
            ExecuteExistsQuery(connection,
                               "SELECT 1 FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = "
                               "c.relnamespace WHERE n.nspname || '.' || c.relname = '" +
                                   TextLiteralBody(relation.substr(own.size())) +
                                   "' AND c.oid <> " + id))
            return true;
    return false;
}

// The line telling that the trial of a core's scripts left a sequence the watched tables depend
// on changed (before: as HoldPostgresSequences read it before the scripts; now: as it holds after
// the trial): the trial cannot undo what is done to a sequence its role does not own, and setting
// it back could give again values other sessions took since. Empty where it holds what it held.
Common::String SequenceLeftChanged(const ConnectionStringValue& core,
                                   const Relational::SequenceState& before,
                                   const Relational::SequenceState& now) {
    if (before.Held.empty() && before.Settable)
        return Common::FormatPlaceholders(
            u"Relational core '{0}': sequence '{1}', which a mapped table of its database "
            u"depends on, may have been set by the trial of its scripts: the core's role may set "
            u"it but neither owns it nor may read it, so the trial can neither undo nor see what "
            u"a script does to it.",
            core.GetLocation(), Common::FromUtf8(before.Name));
    if (before.Held.empty() || now.Held == before.Held)
        return Common::String();
    return Common::FormatPlaceholders(
        u"Relational core '{0}': sequence '{1}', which a mapped table of its database depends "
        u"on, held ({2}) before the trial of its scripts and holds ({3}) after it. The trial "
        u"undoes what is done to such a sequence only where the core's role owns it: a script or "
        u"another session changed this one meanwhile, and it is left as it is, as other sessions "
        u"may have taken values of it since.",
        {core.GetLocation(), Common::FromUtf8(before.Name), Common::FromUtf8(before.Held),
         Common::FromUtf8(now.Held)});
}

}  // namespace

namespace Detail {

// A "rel-postgres" core's scripts run on its database inside one transaction that is rolled
// back, inside which the catalog tells the columns of its mapped tables. The rows a run updates,
// deletes or empties are observed in the transaction's own counts and the tables' files, and
// what each mapped table holds in its fingerprint: of the tables that were there before the
// first run (they have been through an opening), and of every table in a second run (each new
// mapped table given a row first, where one can be made without running the users' code on it,
// as a store's table holds its objects: GivePostgresProbeRow). The mapped tables watched are
// the core's own and those of the other cores sharing its database (sharing); they are held
// against other sessions' writes while the scripts run (HoldPostgresTablesAgainstWrites), so
// that a script's write to them through a session of its own waits for the trial (a wait told
// as any other) rather than changing their rows unseen. The tables of other databases are not
// held: the trial acts on its own session alone. Neither run fires
// the database's event triggers (TurnOffEventTriggers). What the scripts do to a sequence the
// watched tables depend on (setval, nextval) is not undone by a rollback: each such sequence the
// role owns is held so that it is (HoldPostgresSequences), and one it does not own is read again
// after the trial, which tells a line where it changed (Told). Sequences no watched table
// depends on are left alone: no core reads them, and holding every sequence of the database
// would make the trial wait for every other program's transaction that took a value.
RelationalDryRun DryRunPostgresCore(const ConnectionStringValue& core, const Common::String& home,
                                    const std::vector<ConnectionStringValue>& sharing) {
    RelationalDryRun run;
    const CoreMapping mapping = MappingOf(core);
    const std::set<std::string> watched = WatchedTables(mapping, sharing);
    const CoreScripts scripts = ReadCoreScripts(core, home);
    run.Refusal = scripts.Refusal;
    if (!run.Refusal.empty() || (scripts.Texts.empty() && mapping.Columns.empty()))
        return run;
    const std::map<std::string, Relational::SessionNames> readers =
        scripts.Texts.empty() ? std::map<std::string, Relational::SessionNames>()
                              : SharingReaders(mapping, sharing);
    // The sequences the trial could not hold, as they were before the scripts.
    std::vector<Relational::SequenceState> unheld;
    // Holds the sequences the relations (by their fingerprints) depend on, where scripts run.
    const auto holdSequences = [&](Data::Connection& connection,
                                   const TableFingerprints& prints) {
        if (scripts.Texts.empty())
            return;
        std::vector<std::string> relations;
        for (const auto& [table, print] : prints)
            if (!print.Id.empty())
                relations.push_back(print.Id);
        for (Relational::SequenceState& sequence :
             Relational::HoldPostgresSequences(connection, relations))
            if (std::none_of(unheld.begin(), unheld.end(), [&](const auto& known) {
                    return known.Id == sequence.Id;
                }))
                unheld.push_back(std::move(sequence));
    };
    const Common::Error failed = ReadInRolledBackTransaction(core, [&](Data::Connection&
                                                                           connection) {
        // Another core's name as that core's sessions read it.
        const Fingerprinter fingerprint = [&connection, &readers](const std::string& table) {
            const auto reader = readers.find(table);
            return Relational::PostgresTableFingerprint(
                connection, table, reader == readers.end() ? nullptr : &reader->second);
        };
        // Whether a run ended on what a script did rather than on a script that failed.
        bool refused = false;
        // Watches a run of the scripts from now (kept: the mapped tables' fingerprints now).
        // After each script of either run, a name naming no schema must lead where it led
        // before them (a SET LOCAL counts too: it holds to the end of the transaction), as
        // observed, however the script changed the search path or the role; no event trigger
        // may fire; then no row of a table there before the run may be updated, deleted or
        // emptied, and each mapped table there before it must hold what it held (a table the
        // name no longer leads to and that is no more was dropped).
        const Relational::SessionNames namesBefore = Relational::ReadSessionNames(connection);
        const auto watchScripts = [&](TableFingerprints kept) {
            std::shared_ptr<Relational::RowChangeWatch> rows =
                Relational::WatchPostgresRows(connection);
            return [&, rows, kept = std::move(kept)](const std::string& path) {
                // First, while the tables are held, what the script left running on its named
                // dblink connections is ended: a write of one would otherwise run once they are
                // let go.
                const Relational::ScriptSessionsLeft left =
                    Relational::EndScriptSessions(connection);
                Common::String line =
                    !left.Empty() ? Relational::ScriptLeavesStatementRunning(core.GetLocation(),
                                                                             path, left)
                                  : Relational::ScriptChangesSearchPath(core.GetLocation(), path,
                                                                        connection, namesBefore);
                if (line.empty())
                    line = ScriptMakesEventTriggers(core, path, connection);
                const Relational::RowChange change =
                    line.empty() ? rows->FirstChange() : Relational::RowChange();
                if (!change.Kind.empty()) {
                    line = Relational::ScriptChangesRows(core.GetLocation(), path, change);
                } else if (const std::string table =
                               line.empty() ? FirstTableChanged(kept, fingerprint) : "";
                           !table.empty()) {
                    line = ExecuteExistsQuery(connection, "SELECT 1 FROM pg_class WHERE oid = " +
                                                              kept.at(table).Id)
                               ? Relational::ScriptChangesTable(core.GetLocation(), path, table)
                               : ScriptDropsTable(core, path, table);
                }
                refused = refused || !line.empty();
                return line;
            };
        };
        Relational::HoldPostgresTablesAgainstWrites(
            connection, std::vector<std::string>(watched.begin(), watched.end()));
        const TableFingerprints before = MappedTableFingerprints(watched, fingerprint);
        run.Refusal = TurnOffEventTriggers(core, connection);
        if (!run.Refusal.empty())
            return;
        // After the tables' hold, as a writer of a table takes the table before the sequence
        // its default takes a value of; with the event triggers off, which the alterations
        // would fire.
        holdSequences(connection, before);
        // The event triggers stay off for the second run: a script of the first that made or
        // enabled one was refused.
        run.Refusal = RunCoreScripts(core, scripts, connection, watchScripts(before));
        if (!run.Refusal.empty())
            return;
        // The store runs the scripts each time it opens the core: the second run is undone
        // whatever it does.
        ExecuteSql(connection, "SAVEPOINT dry_run_again");
        // The tables the first run made: the sequences they take values of are held before a
        // row is given to them.
        TableFingerprints made;
        for (const auto& [table, print] : before)
            if (print.Id.empty())
                if (Relational::TableFingerprint now = fingerprint(table); !now.Id.empty())
                    made[table] = std::move(now);
        holdSequences(connection, made);
        for (const auto& [table, print] : made)
            GivePostgresProbeRow(connection, table, print.Id);
        const Common::String changed = RunCoreScripts(
            core, scripts, connection, watchScripts(MappedTableFingerprints(watched, fingerprint)));
        ExecuteSql(connection, "ROLLBACK TO SAVEPOINT dry_run_again");
        // A second run that failed on its own is left to the opening; one that changed what the
        // tables hold is refused.
        if (refused) {
            run.Refusal = changed;
            return;
        }
        for (const MappedColumn& column : mapping.Columns) {
            if (run.Declared.count(column.Table) != 0)
                continue;
            if (PostgresTableIsTemporary(connection, column.Table)) {
                run.Refusal = TemporaryTable(core, column.Table);
                return;
            }
            if (const RowSecurityHiding hiding =
                    PostgresRowSecurityHiding(connection, column.Table);
                hiding.Hides) {
                run.Refusal = RowSecurityHidesRows(core, column.Table, hiding);
                return;
            }
            // A table without columns is there all the same.
            const Relational::TableFingerprint print = fingerprint(column.Table);
            if (!print.Unread.empty() &&
                !ReadsTableOfTheTrial(connection, column.Table, print.Id)) {
                run.Refusal = ForeignTableUnread(core, column.Table, print.Unread);
                return;
            }
            if (!print.Id.empty())
                run.Declared[column.Table] = PostgresDeclaredColumns(connection, column.Table);
        }
    });
    // A server lost under the trial is no fault of the core's: thrown as lost, for the caller
    // to ask for a rerun.
    if (CMSDB::PostgreSQL::IsLinkBroken(failed))
        Common::ThrowError(failed);
    if (!failed.IsSuccess())
        run.Refusal = CheckFailed(core, InnermostMessage(failed));
    if (unheld.empty())
        return run;
    // Read after the rollback, as the store's sessions and other programs find them.
    const Common::Error unread = ReadInRolledBackTransaction(core, [&](Data::Connection& session) {
        for (const Relational::SequenceState& now :
             Relational::ReadPostgresSequences(session, unheld))
            for (const Relational::SequenceState& before : unheld)
                if (before.Id == now.Id)
                    if (Common::String line = SequenceLeftChanged(core, before, now);
                        !line.empty())
                        run.Told.push_back(std::move(line));
    });
    if (CMSDB::PostgreSQL::IsLinkBroken(unread))
        Common::ThrowError(unread);
    if (!unread.IsSuccess() && run.Refusal.empty())
        run.Refusal = CheckFailed(core, InnermostMessage(unread));
    return run;
}

}  // namespace Detail

}  // namespace Dml::Migration
