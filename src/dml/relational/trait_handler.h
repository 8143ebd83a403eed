#pragma once
// The trait handlers of a relational pattern: handed the trait set of one value, they turn each
// constraint trait ("EqualValue", "Like", "ValueIn", "Not", ...) into a condition through the
// trait processor and record the values to bind. TraitsHandler writes plain constraints,
// InvertedTraitsHandler those inside a composite "Not". A handler lives for one trait walk on
// one thread; afterwards its creator reads whether any trait was handled.
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_parts.h"
#include "dml/relational/bind_value_node.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/const_unit.h"

#include <cstdint>
#include <string>

namespace Dml::Relational {

// The constraint code of a trait name; 23 for a name that is no constraint.
enum TraitCode : uint32_t {
    TraitAnyValue = 0,
    TraitBetween = 1,
    TraitFrom = 2,
    TraitTo = 3,
    TraitIs = 4,
    TraitEqualValue = 5,
    TraitGreater = 6,
    TraitGreaterEqual = 7,
    TraitLess = 8,
    TraitLessEqual = 9,
    TraitLike = 10,
    TraitInsensitiveLike = 11,
    TraitSource = 12,
    TraitIncludedInArray = 13,
    TraitValueIncludedInArray = 14,
    TraitIn = 15,
    TraitValueIn = 16,
    TraitHasIntersection = 17,
    TraitOr = 18,
    TraitNot = 19,
    TraitDirectRelative = 20,
    TraitDirectParents = 21,
    TraitRemoved = 22,
    TraitUnknown = 23,
};

uint32_t GetTraitCode(const std::string& name);

// Plain constraints of the value at the path. The owner is the value whose traits are walked;
// the bound trait values share its tree. Text names a nested-table row (a dictionary entry, or
// the path). At the root the constraints that mean nothing there are ignored.
class TraitsHandler final : public Por::ItemProcessor<const Por::View::Trait> {
public:
    TraitsHandler(const ObjectTableSchema& schema, PropertyProcessor& properties,
                  TraitProcessor& traits, const std::string& path, BindValueList& bindings,
                  BindValueList& joins, const std::string& text, bool root,
                  const Por::ConstUnit& owner);
    // Throws 0x0129000D for a constraint it does not support.
    bool Process(const Por::View::Trait& trait) override;
    bool IsHandled() const { return Handled; }

private:
    const ObjectTableSchema* Schema;
    PropertyProcessor* Properties;
    TraitProcessor* Traits;
    std::string Path;
    std::string Text;
    BindValueList* Bindings;
    BindValueList* Joins;
    bool Handled = false;
    bool Root;
    const Por::ConstUnit* Owner;
};

// Constraints inside a composite "Not", written inverted; the others are refused (0x0129000D),
// a read of the rows without a usable stamp with a message that says so.
class InvertedTraitsHandler final : public Por::ItemProcessor<const Por::View::Trait> {
public:
    InvertedTraitsHandler(const ObjectTableSchema& schema, TraitProcessor& traits,
                          const std::string& path, BindValueList& bindings, BindValueList& joins,
                          const std::string& text, const Por::ConstUnit& owner);
    bool Process(const Por::View::Trait& trait) override;
    bool IsHandled() const { return Handled; }

private:
    const ObjectTableSchema* Schema;
    TraitProcessor* Traits;
    std::string Path;
    std::string Text;
    BindValueList* Bindings;
    BindValueList* Joins;
    bool Handled = false;
    const Por::ConstUnit* Owner;
};

}  // namespace Dml::Relational
