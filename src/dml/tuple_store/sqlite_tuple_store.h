#pragma once
// The SQLite v2 tuple store over the tables of one prefix ("sqlite-v2", "large-sqlite-v2"; made
// by the configurations of sqlite_configuration.h): one instance per store transaction, on that
// transaction's connection, which must carry the "murmur" function. Its 20 named commands
// ("tuples" + prefix) bind by parameter name; report queries are translated to SQL, and the
// predicates a query uses are indexed on that first use, their existing tuples copied into the
// index tables inside the same transaction. The store never begins or ends a transaction.
#include "dml/tuple_store/tuple_store.h"

#include <memory>

namespace Data {
class Connection;
}

namespace Dml {

class TupleStoreNames;

// The connection is borrowed and must outlive the store and its writers. With useCommandCache
// the connection serves repeated statements from a cache of its own, so query texts are made
// directly on it rather than registered by name.
std::unique_ptr<TupleStore> CreateDbTupleStore(Data::Connection& connection,
                                               const TupleStoreNames& names, bool useCommandCache);

}  // namespace Dml
