/*
 * Collects the objects of a read and replays them by index, and drives any iterator into a
 * consumer.
 */
#include "dml/api/iterable_collection.h"

namespace Dml {

bool IterableCollection::IsValid() const { return Position < Objects.size(); }

Por::Unit IterableCollection::GetCurrent() const {
    return IsValid() ? *Objects[Position] : Por::Unit();
}

Common::Error IterableCollection::MoveNext() {
    // Stopping at the size keeps repeated calls past the end harmless: IsValid stays false.
    if (Position < Objects.size())
        ++Position;
    return Common::Error();
}

void IterableCollection::OnObject(Por::Unit& object) {
    Objects.push_back(std::make_shared<Por::Unit>(object));
    Position = 0;
}

Common::Error PassIteratorToConsumer(ObjectIterator& iterator, ObjectConsumer& consumer) {
    while (iterator.IsValid()) {
        // OnObject takes a non-const reference, so the returned unit needs a named local.
        Por::Unit current = iterator.GetCurrent();
        consumer.OnObject(current);
        Common::Error error = iterator.MoveNext();
        if (error.GetCode() != 0)
            return error;
    }
    return Common::Error();
}

}  // namespace Dml
