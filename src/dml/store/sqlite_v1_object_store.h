#pragma once
// The object store of an SQLite file of format v1 ("sqlite-v1", "filteredv1"): each object is
// kept as v1 rows for searching and as one POR image for reading, and is stored when both are
// there and the image loads (ReadStoredObject of data_operations.h). A store is made per table
// prefix (its tables created on the way); each transaction owns one pooled connection and one
// SQL transaction on it and runs one data operation per object call; updates apply the patch to
// the stored image and write only the rows that changed. With a set of known predicates
// ("filteredv1") activities and protection plans keep only those rows, and the first
// transactions of a store purge older surplus rows one subject at a time. While a
// Relational::KeptObjects of every store lives, a good commit also notes what the transaction
// kept in its store's ledger (TupleLedger, the digest of each object's image), which that
// KeptObjects' Check reads back from the file the store's path names then. The type and its
// stores may be used from several threads; a transaction from one thread at a time.
#include "dml/api/object_store.h"
#include "dml/tuple_store/tuple_store_v1.h"

#include <functional>
#include <memory>

namespace Data {
class Database;
}

namespace Dml {

class DbConfiguration;

// Draws the number that decides whether a transaction start purges one more subject (a
// multiple of 3) or ends the purge for the store (anything else).
using PurgeRandomSource = std::function<int()>;

// Takes over the configured database. known: the predicates activities and protection plans
// keep, or empty to keep every row. random: the C library's rand when empty.
std::unique_ptr<ObjectStoreType> CreateSqlObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration,
    std::shared_ptr<const KnownPredicates> known, PurgeRandomSource random = {});

std::unique_ptr<ObjectStoreType> CreateSqliteV1ObjectStoreType(
    std::unique_ptr<Data::Database> database, std::shared_ptr<DbConfiguration> configuration);

}  // namespace Dml
