/*
 * Turns the columns a schema walks into numbered bindings, constraint conditions and join entries.
 * Each ProcessColumn first calls Prepare, which finds the value, expands a dictionary or records
 * an array's join; what is left is bound directly or, for patterns, offered to a trait handler
 * first. Expanding a dictionary calls ProcessColumn again for each entry, so the two recurse into
 * each other through nested dictionaries. The handlers append to lists and processors they do not
 * own, and a number drawn from the property processor goes straight into the binding pushed beside
 * it.
 */
#include "dml/relational/property_handlers.h"

#include "common/error.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/trait_handler.h"
#include "por/utilities/unit_path.h"

#include <algorithm>

namespace Dml::Relational {

Por::ConstUnit GetPropertyValue(const Por::ConstUnit& unit, const std::string& path,
                                bool traitColumn) {
    if (traitColumn)
        return unit.GetTrait(Por::Title(path)).GetUnit();
    return unit.Child(path);
}

ColumnHandlerBase::ColumnHandlerBase(const ObjectTableSchema& schema, BindValueList& bindings,
                                     BindValueList& joins)
    : Schema(&schema), Bindings(&bindings), Joins(&joins) {}

bool ColumnHandlerBase::ExpandDictionary(const std::string& path, const Por::ConstUnit& value) {
    if (!value.IsValid() || !Schema->IsDictionaryColumn(path))
        return false;
    const Por::View::Unit* unit = &value.GetUnit();
    // The address is compared, not the content: equal but separate dictionaries may nest, while
    // one that contains itself would otherwise recurse without end.
    if (std::find(Expanding.begin(), Expanding.end(), unit) != Expanding.end())
        Common::ThrowError(MakePropertyNotSupportedError(COMMON_LINE_TAG, path));
    Expanding.push_back(unit);
    // The entry is also removed when a nested ProcessColumn throws, so the list keeps matching the
    // actual nesting.
    struct Done {
        std::vector<const Por::View::Unit*>& List;
        ~Done() { List.pop_back(); }
    } done{Expanding};
    // A dictionary of three entries gives three joins and three column calls. An empty one gives
    // none, yet the answer is still true, so the caller does not bind the dictionary itself.
    for (auto entry = value.IterateProperties(); entry.IsValid(); entry.Next()) {
        const Por::Title& name = entry.Get().first;
        // Each entry is a row of the nested table and so gets a join, and an alias, of its own.
        Joins->push_back({"", path, value, 0, false});
        // The entry's path token is escaped so that a name holding '.' or '^' still reaches
        // its own value; the row is named by the name as it is.
        ProcessColumn(path + Common::ToUtf8(Por::Util::MakePropertyPathToken(name)),
                      name.GetText());
    }
    return true;
}

bool ColumnHandlerBase::Prepare(const Por::ConstUnit& unit, const std::string& path,
                                const std::string& text, Por::ConstUnit& value) {
    const ColumnDesc& desc = Schema->GetColumnDesc(path);
    value = GetPropertyValue(unit, path, desc.Storage == StorageKind::Trait);
    // Every test of the handle resolves its path again; most columns have no value at all.
    const uint32_t kind = value.GetValueType();
    if (kind == 16 && ExpandDictionary(path, value))
        return true;
    // A non-empty text is an entry name passed by ExpandDictionary, which has already pushed the
    // join of that row; a second one here would join the nested table twice.
    if (kind == 15 && text.empty())
        Joins->push_back({"", path, value, 0, false});
    // An empty handle lets the callers' IsValid tests fail without resolving the path again.
    if (kind == NoValueType)
        value = Por::ConstUnit();
    return false;
}

PropertyHandler::PropertyHandler(const ObjectTableSchema& schema, const Por::ConstUnit& object,
                                 PropertyProcessor& properties, BindValueList& bindings,
                                 BindValueList& joins)
    : ColumnHandlerBase(schema, bindings, joins), Object(object), Properties(&properties) {}

bool PropertyHandler::ProcessColumn(const std::string& path, const std::string& text) {
    Por::ConstUnit value;
    if (Prepare(Object, path, text, value))
        return false;
    if (value.IsValid()) {
        if (!Schema->IsServiceColumn(path))
            OwnValues = true;
        // The number must be the one its placeholder was written with, so both come from this
        // single call. The last field stays false even for an array, unlike in the pattern
        // handlers.
        const uint32_t number = Properties->ProcessProperty(path);
        Bindings->push_back({"", path, value, number, false});
    }
    return false;
}

// The pattern is kept by address and must outlive the handler, whereas PropertyHandler keeps a
// handle of its own. Root constraints are handled here, before the schema's walk, so what they
// append to the lists precedes the entries of the columns.
PropertyAndTraitHandler::PropertyAndTraitHandler(const ObjectTableSchema& schema,
                                                 const Por::ConstUnit& pattern,
                                                 PropertyProcessor& properties,
                                                 TraitProcessor& traits, BindValueList& bindings,
                                                 BindValueList& joins)
    : ColumnHandlerBase(schema, bindings, joins),
      Pattern(&pattern),
      Properties(&properties),
      Traits(&traits) {
    if (!pattern.IsValid())
        return;
    TraitsHandler root(schema, properties, traits, std::string(), bindings, joins, std::string(),
                       true, pattern);
    pattern.GetUnit().GetTraits().ForEach(root);
}

bool PropertyAndTraitHandler::ProcessColumn(const std::string& path, const std::string& text) {
    Por::ConstUnit value;
    if (Prepare(*Pattern, path, text, value) || !value.IsValid())
        return false;
    // A new trait handler for each column keeps IsHandled a statement about this value alone; a
    // shared one would let a constraint on one column suppress the equality of the next.
    TraitsHandler constraints(*Schema, *Properties, *Traits, path, *Bindings, *Joins,
                              text.empty() ? path : text, false, value);
    value.GetUnit().GetTraits().ForEach(constraints);
    if (!constraints.IsHandled()) {
        // An ordinary value in a pattern selects by equality: a key condition of its column.
        const uint32_t number = Properties->ProcessProperty(path);
        // An array is flagged so that the binding side can tell it from a single value.
        Bindings->push_back({"", path, value, number, value.IsArray()});
    }
    return false;
}

// Unlike its sibling, this constructor does not look at the traits of the value's root; it just
// stores the addresses, so the value must outlive the walk.
PropertyAndInvertedTraitHandler::PropertyAndInvertedTraitHandler(
    const ObjectTableSchema& schema, const Por::ConstUnit& value, PropertyProcessor& properties,
    TraitProcessor& traits, BindValueList& bindings, BindValueList& joins)
    : ColumnHandlerBase(schema, bindings, joins),
      Value(&value),
      Properties(&properties),
      Traits(&traits) {}

bool PropertyAndInvertedTraitHandler::ProcessColumn(const std::string& path,
                                                    const std::string& text) {
    Por::ConstUnit value;
    if (Prepare(*Value, path, text, value) || !value.IsValid())
        return false;
    InvertedTraitsHandler constraints(*Schema, *Traits, path, *Bindings, *Joins,
                                      text.empty() ? path : text, value);
    value.GetUnit().GetTraits().ForEach(constraints);
    // How an unconstrained value is written is up to the property processor passed in; this
    // handler merely numbers and binds it.
    if (!constraints.IsHandled()) {
        const uint32_t number = Properties->ProcessProperty(path);
        Bindings->push_back({"", path, value, number, value.IsArray()});
    }
    return false;
}

}  // namespace Dml::Relational
