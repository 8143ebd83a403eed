#pragma once
// The store of the "in-memory" protocol: whole objects kept in process memory under their key
// identity, nothing written anywhere. Each store starts empty and loses its content when it is
// destroyed; writes take effect at once, so Commit and Rollback do nothing. A store keeps a
// reference to the pattern factory it was made with (the owner keeps that alive longer). No lock:
// the owner runs the operations of one store, across all its transactions, one at a time.
#include "dml/api/object_store.h"

#include <memory>

namespace Dml {

std::unique_ptr<ObjectStoreType> CreateInMemoryObjectStoreType();

}  // namespace Dml
