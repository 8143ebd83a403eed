/*
 * Routes a read request to the matching transaction method and supplies default reads built on
 * iteration. The defaults form a circle: ReadObjects calls ReadByIterating, that calls Iterate,
 * and Iterate comes back to ReadObjects through ReadBySpecification. A derived transaction has to
 * break it with its own version of one side, or the calls recurse without end.
 */
#include "dml/api/object_store.h"

#include "dml/api/iterable_collection.h"
#include "dml/api/options_accessors.h"

namespace Dml {

Common::Error ReadBySpecification(const ObjectStoreTransaction& transaction,
                                  const ReportSpecification& specification,
                                  ObjectConsumer& consumer) {
    // A read by identity is a key lookup, cheaper than any pattern search, and it wins over a
    // count: the caller asked for one object.
    if (IsObjectIdPattern(specification.GetPattern()))
        return transaction.ReadObject(GetKeyFromObjectIdPattern(specification.GetPattern()),
                                      consumer);
    if (specification.HasCounter())
        return transaction.CountObjects(specification, consumer);
    return transaction.ReadObjects(specification, consumer);
}

Common::Error ReadByIterating(const ObjectStoreTransaction& transaction,
                              const ReportSpecification& specification, ObjectConsumer& consumer) {
    std::unique_ptr<ObjectIterator> iterator;
    Common::Error error = transaction.Iterate(specification, iterator);
    // On failure the local iterator is dropped with whatever it holds, and the consumer receives
    // nothing.
    if (error.GetCode() != 0)
        return error;
    // Success without an iterator counts as an empty selection.
    if (!iterator)
        return Common::Error();
    return PassIteratorToConsumer(*iterator, consumer);
}

Common::Error IterableObjectStoreTransaction::CountObjects(const ReportSpecification& specification,
                                                           ObjectConsumer& consumer) const {
    // The specification goes on unchanged, so a derived Iterate has to yield the counter object
    // itself when a counter is asked for.
    return ReadByIterating(*this, specification, consumer);
}

Common::Error IterableObjectStoreTransaction::ReadObjects(const ReportSpecification& specification,
                                                          ObjectConsumer& consumer) const {
    return ReadByIterating(*this, specification, consumer);
}

Common::Error IterableObjectStoreTransaction::Iterate(const ReportSpecification& specification,
                                                      std::unique_ptr<ObjectIterator>& iterator) const {
    auto collection = std::make_unique<IterableCollection>();
    // Taken before the move empties the pointer; the reference stays good because the holder then
    // owns the same collection.
    IterableCollection& filling = *collection;
    iterator = std::move(collection);
    return ReadBySpecification(*this, specification, filling);
}

}  // namespace Dml
