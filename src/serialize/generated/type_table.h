#pragma once
// The trait lists of the generated structure types. Every type carries exactly one trait,
// {"Is", "StringValue", full type name}; each source file that holds generated types builds one
// TypeTable of them, in a fixed order, from a static initialiser before main. A table registers
// itself in a process-wide list on construction and leaves it at exit; tables never change in
// between, so any thread may read them. RegisteredTypeTables lists the tables linked into the
// program ordered by their group, whatever order the initialisers ran in.
#include "common/non_copyable.h"
#include "serialize/serializer.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace Serialization::Generated {

// The groups in listing order; the view-management types come first.
enum class TypeGroup : uint32_t {
    ViewManagement,
    LocationManagement,
    ScheduleManagement,
    TimePeriod,
    User,
    ServiceManagement,
};

class TypeTable : public Common::NonCopyable {
public:
    // typeNames must be string literals: the traits point at them for the whole run.
    TypeTable(TypeGroup group, std::initializer_list<const char*> typeNames);
    ~TypeTable() override;

    TypeGroup Group() const { return GroupId; }
    size_t Size() const { return Lists.size(); }
    // The trait list of the type at index (registration order); shared, never null.
    const MetaInfoTraits& Traits(size_t index) const { return Lists.at(index); }

private:
    TypeGroup GroupId;
    std::vector<MetaInfoTraits> Lists;
};

// The registered tables ordered by group (tables of one group in registration order).
std::vector<const TypeTable*> RegisteredTypeTables();

}  // namespace Serialization::Generated
