#pragma once
// The writers of the tuple stores with identifier tables: each tuple of an object becomes a
// NormTuple row, plus a NumericTuple row (numbers, or hashes of texts and GUIDs) when its
// predicate is indexed and a StringTuple row when it is ordered, through the named commands of
// the connection's command registry. Subjects and predicates get their ids on first use; the
// ids a writer registers are recorded in the transaction's registry changes. The first failing
// statement stops the writer: the rest of that tuple and every later tuple are skipped, and End
// answers that failure. One store transaction's thread; must not outlive the connection.
#include "dml/tuple_store/tuple_store.h"

#include <cstddef>
#include <memory>

namespace Data {
class CommandRegistry;
class Command;
}  // namespace Data

namespace Dml {

namespace ValueTypeSets {
// Stored as integers in the numeric table.
bool IsNumeric(int valueType);
// Strings and GUIDs, stored as their 32-bit MurmurHash3 in the numeric table.
bool IsHashed(int valueType);
// Sent as bytes (bytea) rather than text.
bool IsBinary(int valueType);
}  // namespace ValueTypeSets

struct TupleWriterOptions {
    // The index of the subject parameter ($1 or @subject): 0 for PostgreSQL, 1 for SQLite.
    int FirstParameter = 0;
    // Whether parameters are found by name ("@subject", "@predicate", "@value", "@value_type";
    // "@id" and "@value" for the subject and predicate rows) instead of by position from
    // FirstParameter: SQLite's statements name them in an order of their own.
    bool BindByName = false;
    // Whether the client binds the hash of a hashed value into the numeric table's statements
    // (PostgreSQL); otherwise the statement hashes the text itself (SQLite's "murmur").
    bool HashOnClient = true;
    // Whether a predicate id not known committed gets its row written once per transaction
    // (the command "EnsurePredicate", an insert that leaves an existing row alone).
    bool EnsurePredicateRows = true;
    // Whether the writer's statements are queued and sent together (PostgreSQL's pipeline
    // mode) rather than each waiting for its answer; End sends what is still queued.
    bool QueueStatements = false;
    // Whether End sends what is still queued, so that a write's failure is its own. Otherwise
    // the queue goes with the transaction's next statement or its commit, and a failure there
    // fails the transaction (its owner rolls all of it back).
    bool FlushAtEnd = true;
};

// Writers over the registry's commands: "InsertSubject", "InsertPredicate", "EnsurePredicate",
// "InsertTuple", "InsertNumericTuple", "InsertStringTuple", "InsertOrderedTuple" and the
// "Update..." and "Delete..." forms. The registry and the changes are borrowed.
std::shared_ptr<TupleInserter> CreateTupleRecorder(Data::CommandRegistry& commands,
                                                   IndexedPredicateRegistry& registry,
                                                   RegistryChanges& changes,
                                                   std::shared_ptr<TupleStoreStats> stats,
                                                   const TupleWriterOptions& options);
std::shared_ptr<DiffWriter> CreateTupleUpdater(Data::CommandRegistry& commands,
                                               IndexedPredicateRegistry& registry,
                                               RegistryChanges& changes,
                                               std::shared_ptr<TupleStoreStats> stats,
                                               const TupleWriterOptions& options);

// The 36-character upper-case text of a subject as the Subject table keeps it.
std::string SubjectText(const Common::Guid& subject);

}  // namespace Dml
