#pragma once
// The standard stack of decorating stores over a core's store, outside in: the time-stamp store
// (stamps, operation objects, dropped stamp-only updates), the masking store and the
// constraint-relaxing store ("Or", then "IncludedInArray"), over the store it is given (a
// core's service-context store). The result owns the whole chain; its thread contract is that
// of the layers (see their headers).
#include "dml/api/object_store.h"

#include <memory>

namespace Dml {

// Takes ownership of the store. Throws the failure of reading the highest stamp stored so far;
// every store built until then, the given one included, is destroyed.
std::unique_ptr<ObjectStore> CreateDecoratedObjectStore(std::unique_ptr<ObjectStore> store);

}  // namespace Dml
