#pragma once
// The PostgreSQL tuple store over the tables of one prefix (pg_configuration.h): one instance
// per store transaction, on that transaction's connection. Its 20 named commands are registered
// on the connection ("tuples" + prefix); report queries are translated to SQL, and the
// predicates a query uses are indexed on that first use, their existing tuples copied into the
// index tables inside the same transaction. The store never begins or ends a transaction.
#include "dml/tuple_store/tuple_store.h"

#include <memory>

namespace Data {
class Connection;
}

namespace Dml {
class TupleStoreNames;
}

namespace Dml::PostgreSQL {

// The connection is borrowed and must outlive the store and its writers. The flag of the
// prepared-command cache is accepted for the store type's sake; every command is named anyway.
std::unique_ptr<TupleStore> CreateTupleStore(Data::Connection& connection,
                                             const TupleStoreNames& names, bool cacheCommands);

}  // namespace Dml::PostgreSQL
