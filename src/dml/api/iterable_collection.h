#pragma once
// Dml::IterableCollection is filled as an ObjectConsumer by one read and then walked as an
// ObjectIterator: the default Iterate of every store transaction returns it. It keeps a shared
// handle per object (no copy of the content) and holds the whole result in memory. Owned by
// whoever holds it as an iterator; one thread at a time.
#include "dml/api/object_store.h"

#include <cstddef>
#include <memory>
#include <vector>

namespace Dml {

class IterableCollection final : public ObjectIterator, public ObjectConsumer {
public:
    IterableCollection() = default;

    bool IsValid() const override;
    Por::Unit GetCurrent() const override;
    // Advances by one; never fails.
    Common::Error MoveNext() override;
    // Appends a handle sharing the object and rewinds to the first object.
    void OnObject(Por::Unit& object) override;

private:
    std::vector<std::shared_ptr<Por::Unit>> Objects;
    size_t Position = 0;  // an index, so that appending never invalidates it
};

// Hands every object of the iterator to the consumer, in order; the first failing MoveNext ends
// the walk with its error. Exceptions of the consumer pass through.
Common::Error PassIteratorToConsumer(ObjectIterator& iterator, ObjectConsumer& consumer);

}  // namespace Dml
