#pragma once
// The column handlers of a relational statement: a table schema walks its columns and hands each
// property path to one of them, which looks the value up in the object or pattern, numbers it
// through the property processor or turns its constraint traits into conditions through the
// trait processor, and records what is to be bound in the binding list and which nested-table
// values need a join in the join list. The lists and processors belong to the statement builder;
// a handler lives for one walk on one thread. An error ends the walk; what was appended stays.
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_parts.h"
#include "dml/relational/bind_value_node.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/const_unit.h"

#include <string>
#include <vector>

namespace Dml::Relational {

// The value a column takes from the unit: the trait named by the path for a trait column, else
// the unit's child at the path (either may be absent).
Por::ConstUnit GetPropertyValue(const Por::ConstUnit& unit, const std::string& path,
                                bool traitColumn);

// What the three column handlers share: the schema, the two lists, and the expansion of a
// dictionary value into one column call per entry.
class ColumnHandlerBase : public SchemaPropertyProcessor {
public:
    ColumnHandlerBase(const ObjectTableSchema& schema, BindValueList& bindings,
                      BindValueList& joins);

    // For a value of a Dictionary column: one join entry (holding the whole dictionary) and one
    // ProcessColumn(entry path, name) per entry, in the value's order; true then. False,
    // with nothing done, for a missing value or a column that is not a dictionary. A value
    // met again while it is being expanded throws 0x0129001C naming the path.
    bool ExpandDictionary(const std::string& path, const Por::ConstUnit& value);

protected:
    // Steps shared by the walks: the column (throws 0x0129001E for an unmapped path), the value,
    // the dictionary expansion (true: nothing more to do) and the join entry of an array met as
    // a column of its own.
    bool Prepare(const Por::ConstUnit& unit, const std::string& path, const std::string& text,
                 Por::ConstUnit& value);

    const ObjectTableSchema* Schema;
    BindValueList* Bindings;
    BindValueList* Joins;

private:
    // The dictionary values whose entries are being expanded, outermost first.
    std::vector<const Por::View::Unit*> Expanding;
};

// Over an object to insert or update: every mapped value gets a number and a binding.
class PropertyHandler final : public ColumnHandlerBase {
public:
    PropertyHandler(const ObjectTableSchema& schema, const Por::ConstUnit& object,
                    PropertyProcessor& properties, BindValueList& bindings, BindValueList& joins);
    bool ProcessColumn(const std::string& path, const std::string& text) override;
    // A value was found for a column whose name does not begin with '_'.
    bool HasOwnValues() const { return OwnValues; }

private:
    Por::ConstUnit Object;
    PropertyProcessor* Properties;
    bool OwnValues = false;
};

// Over a pattern: constraint traits become conditions, any other value a key condition. The
// constructor handles the constraints on the pattern root, ignoring those meaningless there.
class PropertyAndTraitHandler final : public ColumnHandlerBase {
public:
    PropertyAndTraitHandler(const ObjectTableSchema& schema, const Por::ConstUnit& pattern,
                            PropertyProcessor& properties, TraitProcessor& traits,
                            BindValueList& bindings, BindValueList& joins);
    bool ProcessColumn(const std::string& path, const std::string& text) override;

private:
    const Por::ConstUnit* Pattern;
    PropertyProcessor* Properties;
    TraitProcessor* Traits;
};

// Over the composite value of a "Not" constraint: its constraints are written inverted.
class PropertyAndInvertedTraitHandler final : public ColumnHandlerBase {
public:
    PropertyAndInvertedTraitHandler(const ObjectTableSchema& schema, const Por::ConstUnit& value,
                                    PropertyProcessor& properties, TraitProcessor& traits,
                                    BindValueList& bindings, BindValueList& joins);
    bool ProcessColumn(const std::string& path, const std::string& text) override;

private:
    const Por::ConstUnit* Value;
    PropertyProcessor* Properties;
    TraitProcessor* Traits;
};

}  // namespace Dml::Relational
