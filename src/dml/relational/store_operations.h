#pragma once
// The statements the relational store runs against one mapped table: read one object by its
// key, create, update and delete one object, select, delete and count the objects a report
// (ReportSpecification) selects; and the count of the rows the open transaction changed. Each
// builds its command with the table's QueryCreator, runs it once on the borrowed connection
// (inside the caller's database transaction) and turns result rows into units. Failures come
// back as values: wrapped in 0x01290000 naming the operation, key path and table, except
// ReadObject's command failure, which is returned as it is. Caller's thread only.
#include "common/error.h"
#include "db/data_connection.h"
#include "dml/api/object_store.h"
#include "dml/api/report_specification.h"
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_creator.h"
#include "por/unit/mutable_unit.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Dml::Relational::Detail {

// Each row replaces the target's content; no row leaves it as it was.
Common::Error ReadObject(const Por::ConstUnit& key, Por::Unit& target,
                         const ObjectTableSchema& schema, const QueryCreator& creator,
                         Data::Connection& connection);
// The objects of the rows holding these "_oid_" values, read in one statement, each by the
// "_oid_" of its row (an "_oid_" no row holds is not there; one that several rows hold has them
// all). A row that cannot be turned into an object fails the whole read, unless unreadable is
// given: its "_oid_" then gets there the error of each such row, and the read goes on. Given
// columns, each row's columns beside its raw data go there too, by the same "_oid_" and in the
// same order (ConvertRecordColumnsToObject).
Common::Error ReadObjects(
    const std::vector<Common::Guid>& oids, std::map<Common::Guid, std::vector<Por::Unit>>& rows,
    const ObjectTableSchema& schema, const QueryCreator& creator, Data::Connection& connection,
    std::map<Common::Guid, std::vector<Por::Unit>>* columns = nullptr,
    std::map<Common::Guid, std::vector<Common::Error>>* unreadable = nullptr);
// The objects of the rows whose column of the key path (a plain column the table's key maps)
// holds one of these values, read in one statement, each by the "_oid_" of its row, as
// ReadObjects reads them: whatever "_oid_" a row holds, each row a reader takes the key from.
Common::Error ReadObjectsByKeyColumn(
    const std::string& path, const std::vector<Por::ConstUnit>& values,
    std::map<Common::Guid, std::vector<Por::Unit>>& rows, const ObjectTableSchema& schema,
    const QueryCreator& creator, Data::Connection& connection,
    std::map<Common::Guid, std::vector<Common::Error>>* unreadable = nullptr);
Common::Error Create(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                     const QueryCreator& creator, Data::Connection& connection, bool withBlob);

// Where the row a create wrote lies, so that reading it back goes straight to it.
struct WrittenRow {
    // Whether the statement wrote a row at all: a conflict clause or a trigger may drop it.
    bool Landed = true;
    // A condition naming the row ("t.rowid = 12", "t.ctid = '(0,3)'"); empty when unknown.
    std::string Condition;
    // Where the row lies ("12", "(0,3)"); empty when unknown.
    std::string Place;
    // The row as the statement stored it, where it gave it back (PostgreSQL's RETURNING, of a
    // table without nested tables): its "_oid_", its object and what its columns beside its raw
    // data hold; invalid otherwise, and when the row could not be turned into an object.
    Common::Guid Oid;
    Por::Unit Object;
    Por::Unit Columns;
};
// The objects of the rows at these places of the table (those whose place is known), read in
// one statement, each by the "_oid_" of its row, and of each what its columns beside its raw
// data hold (ConvertRecordColumnsToObject), in the same order. A row that cannot be turned into
// an object fails the whole read.
Common::Error ReadRowsAt(const std::vector<WrittenRow>& places,
                         std::map<Common::Guid, std::vector<Por::Unit>>& rows,
                         std::map<Common::Guid, std::vector<Por::Unit>>& columns,
                         const ObjectTableSchema& schema, const QueryCreator& creator,
                         Data::Connection& connection);
// Whether the table's rows can be found by their place: a SQLite table with rowids, or a plain
// PostgreSQL table without rules (a rule may refuse RETURNING). Views, tables without rowid
// (whose primary key is their index), partitioned tables and other cores answer false.
bool LocatesRows(const ObjectTableSchema& schema, const QueryCreator& creator,
                 Data::Connection& connection);
// Whether an index of the table (a key's included) leads with "_oid_", which the store finds
// each object by: without one, each read by key reads the whole table. Views answer false; a
// catalog query that fails answers true (nothing to say).
bool IndexesKeys(const ObjectTableSchema& schema, const QueryCreator& creator,
                 Data::Connection& connection);
// Whether an index of the table leads with the column (its name as the database has it), so
// that a read by its values does not read the whole table. Views answer false; a catalog query
// that fails answers otherwise.
bool IndexesColumn(const ObjectTableSchema& schema, const QueryCreator& creator,
                   Data::Connection& connection, const std::string& column, bool otherwise);
// Create on a table LocatesRows admits, telling where the row went: SQLite by the statement's
// changes and the connection's last rowid, PostgreSQL by the ctid RETURNING gives back, with
// the row as stored (after the table's BEFORE triggers, before its AFTER triggers) when the
// table has no nested tables.
Common::Error CreateLocated(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                            const QueryCreator& creator, Data::Connection& connection,
                            bool withBlob, WrittenRow& row);
// The create CreateLocated runs on PostgreSQL, made with the object's values but not run, so
// that RunLocatedCreates sends several together.
Common::Error MakeLocatedCreate(const Por::ConstUnit& object, const ObjectTableSchema& schema,
                                const QueryCreator& creator, Data::Connection& connection,
                                bool withBlob, std::shared_ptr<Data::Command>& command);
struct LocatedCreate {
    const ObjectTableSchema* Schema = nullptr;
    std::shared_ptr<Data::Command> Command;
};
// Runs creates MakeLocatedCreate made on one connection, in order, sent together without
// waiting for each answer; rows[i] tells where the row of creates[i] went, as CreateLocated
// tells. The first failure comes back framed as CreateLocated's, with its create's index in
// failedAt (the count of creates when none failed): the creates after it did not run, and the
// rows of those before it are told.
Common::Error RunLocatedCreates(const std::vector<LocatedCreate>& creates,
                                std::vector<WrittenRow>& rows, size_t& failedAt);
// As ReadObject, narrowed to the row the condition names (none when empty). Given columns,
// the row's columns beside its raw data go there too (ConvertRecordColumnsToObject). Given
// unreadable, a row whose values cannot be turned into an object leaves target as it was and
// its error there, and the read succeeds.
Common::Error ReadObjectAt(const Por::ConstUnit& key, const std::string& row, Por::Unit& target,
                           const ObjectTableSchema& schema, const QueryCreator& creator,
                           Data::Connection& connection, Por::Unit* columns = nullptr,
                           Common::Error* unreadable = nullptr);
Common::Error Update(const Por::ConstUnit& key, const Por::ConstUnit& object,
                     const ObjectTableSchema& schema, const QueryCreator& creator,
                     Data::Connection& connection, bool withBlob);
Common::Error Delete(const Por::ConstUnit& key, const ObjectTableSchema& schema,
                     const QueryCreator& creator, Data::Connection& connection);
// A general raw query hands schema-free units (one per row, named by its columns); an object
// raw query and an ordinary pattern hand objects. Rows arrive while the statement runs.
Common::Error SelectObjectsBy(const ReportSpecification& specification, ObjectConsumer& consumer,
                              const ObjectTableSchema& schema, const QueryCreator& creator,
                              Data::Connection& connection);
// Raw-query specifications are refused (0x01290000 over 0x00FC0023 over 0x01290016) before any
// statement runs. Given a count, the rows its pattern selects are counted first and added to
// it, so that the caller knows how many rows its delete meant to remove.
Common::Error DeleteBy(const ReportSpecification& specification, const ObjectTableSchema& schema,
                       const QueryCreator& creator, Data::Connection& connection,
                       uint64_t* removed = nullptr);
// The rows the connection's open transaction has inserted, updated and deleted so far in every
// table of the database, whoever wrote them: the store's statements, a trigger, a rule, a
// conflict clause replacing a row, a key's cascade. SQLite answers its driver's count since the
// connection opened, PostgreSQL the transaction's table statistics, which may still hold counts
// of an earlier transaction of the session: callers compare differences within a transaction.
// A PostgreSQL server that keeps no such statistics (track_counts off) is an error.
Common::Error CountRowChanges(const ObjectTableSchema& schema, Data::Connection& connection,
                              Data::RowChanges& changes);
// The store's own relations on which the connection's open transaction holds a lock the store's
// statements never take (they read, lock rows and write rows: ACCESS SHARE, ROW SHARE and ROW
// EXCLUSIVE), each as "name (mode)", comma-separated; empty when none. Such a lock is taken by
// a TRUNCATE, DROP or ALTER a trigger or a rule ran, whose effect on rows no row count shows.
// The own relations are the tables the core maps (ownTables, as the mapping spells them, with
// what a mapped view reads) and the tables of any tuple store in the database: another table's
// rows are no store's. PostgreSQL only; other databases answer empty.
Common::Error FindForeignLocks(const ObjectTableSchema& schema,
                               const std::vector<std::string>& ownTables,
                               Data::Connection& connection, std::string& relations);
// Hands the consumer exactly one counter object (the options' template with "CounterValue").
Common::Error CountObjects(const ReportSpecification& specification, ObjectConsumer& consumer,
                           const ObjectTableSchema& schema, const QueryCreator& creator,
                           Data::Connection& connection);

}  // namespace Dml::Relational::Detail
