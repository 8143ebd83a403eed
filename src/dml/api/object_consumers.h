#pragma once
// Ready-made receivers of a read: the first object only (a deep copy), or every object appended
// to a caller's vector (shared handles). Both live on the caller's stack for one read and are used
// by one thread.
#include "dml/api/object_store.h"

#include <vector>

namespace Dml {

// Keeps a deep copy of the first valid object it receives and ignores the rest; an empty unit
// does not count as the first. GetObject is empty when nothing arrived: callers test IsValid.
class SingleObjectConsumer final : public ObjectConsumer {
public:
    void OnObject(Por::Unit& object) override;
    Por::Unit GetObject() const { return Object; }

private:
    Por::Unit Object;
};

// Appends a handle sharing each object to the caller's vector, which must outlive the consumer.
class MultipleObjectConsumer final : public ObjectConsumer {
public:
    explicit MultipleObjectConsumer(std::vector<Por::Unit>& target) : Target(target) {}
    void OnObject(Por::Unit& object) override { Target.push_back(object); }

private:
    std::vector<Por::Unit>& Target;
};

}  // namespace Dml
