#pragma once
// Holders that keep units alive for work that outlives the call that received them.
// Por::View::SafeUnitHolder carries the unit of a request and can always give out a shared
// pointer to it, copying the unit once when it only refers to a unit that somebody else keeps
// alive. Por::Util::MakeSharedUnitView gives a shared pointer to a unit inside a tree that keeps
// the whole tree alive through its root. A holder is used by one thread at a time; the shared
// pointers it hands out may travel anywhere (their counts are atomic).
#include "por/unit/const_unit.h"

#include <memory>

namespace Por {

namespace View {

class SafeUnitHolder {
public:
    // Holds no unit.
    SafeUnitHolder() = default;
    // Shares the unit the handle resolves to; holds no unit (and raises nothing) when the
    // handle does not resolve.
    explicit SafeUnitHolder(const ConstUnit& unit);
    // Takes the unit over; a null pointer raises 0x00FA001F (Validate).
    explicit SafeUnitHolder(Construction::UnitPtr&& unit);
    // Refers to a unit that the caller keeps alive as long as the holder; Share copies it.
    explicit SafeUnitHolder(const Unit& unit);

    // Copies share the shared unit and refer to the same unit.
    SafeUnitHolder(const SafeUnitHolder&) = default;
    SafeUnitHolder& operator=(const SafeUnitHolder&) = default;

    // Raises 0x00FA001F, without a message, when the holder has no unit.
    void Validate() const;
    // The unit the holder stands for, or null.
    const Unit* Get() const { return Target; }
    // A shared pointer to the unit; null without one. A holder that only refers to its unit
    // first makes a deep copy with the factory and keeps it: later calls return the same copy.
    std::shared_ptr<const Unit> Share(Construction::UnitFactory& factory);

private:
    std::shared_ptr<const Unit> Shared;
    const Unit* Target = nullptr;
};

}  // namespace View

namespace Util {

// The deleter of a shared view of a unit inside a tree: deleting the unit does nothing, the
// holder's reference keeps the tree's root alive until the view's last copy is released.
class RootHolder {
public:
    explicit RootHolder(std::shared_ptr<const View::Unit> root) : Root(std::move(root)) {}
    void operator()(const View::Unit*) const {}

private:
    std::shared_ptr<const View::Unit> Root;
};

// A shared pointer to the unit (a unit of the root's tree) that keeps the root alive.
std::shared_ptr<const View::Unit> MakeSharedUnitView(const View::Unit* unit,
                                                     std::shared_ptr<const View::Unit> root);

}  // namespace Util
}  // namespace Por
