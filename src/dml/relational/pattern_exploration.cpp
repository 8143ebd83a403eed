/*
 * Checks that a pattern or an object belongs to a table and then starts the column walk that fills
 * the statement builder's composers and lists. A pattern passes two gates, the object type and the
 * mapping of its leaves, before a handler exists; an object passes just the first. The schema then
 * drives the walk by calling the handler for its columns. The raw-data column is added after an
 * object's walk, so its number follows those of the mapped values.
 */
#include "dml/relational/pattern_exploration.h"

#include "dml/relational/property_handlers.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_path.h"

namespace Dml::Relational {
namespace {

Common::Error WrongObjectType(Common::LineTag tag, const Por::ConstUnit& unit,
                              const ObjectTableSchema& schema) {
    return MakeProtocolError(ErrorWrongObjectType, tag, u"wrong object type\n'{0}'\nShould be '{1}'",
                             {unit.ToUtf8Text(), schema.GetObjectType()});
}

}  // namespace

bool IsSchemaObjectType(const Por::ConstUnit& unit, const ObjectTableSchema& schema) {
    const Por::View::Unit& view = unit.GetUnit();
    if (!Por::Util::HasTrait(view, Por::Title("PrimaryKey")))
        return true;
    return Por::Util::HasTraitWithValue(view, Por::Title("Is"),
                                        Common::FromUtf8(schema.GetObjectType()));
}

void CheckAllLeafs(const Por::Title& name, const Por::ConstUnit& unit,
                   const ObjectTableSchema& schema, std::string path) {
    // The path is a copy, so siblings all start from the parent's path and not from one another's.
    path += Common::ToUtf8(Por::Util::MakePropertyPathToken(name));
    if (unit.IsComposite()) {
        // Entry names of a dictionary are data, not columns, so the descent stops here. Any other
        // composite is judged by its leaves alone; an empty one has none and passes.
        if (schema.IsDictionaryColumn(path))
            return;
        for (auto property = unit.IterateProperties(); property.IsValid(); property.Next())
            CheckAllLeafs(property.Get().first, property.Get().second, schema, path);
        return;
    }
    if (!schema.HasColumn(path))
        Common::ThrowError(MakePropertyNotSupportedError(COMMON_LINE_TAG, path));
}

void CheckAllProperties(const Por::ConstUnit& pattern, const ObjectTableSchema& schema) {
    for (auto property = pattern.IterateProperties(); property.IsValid(); property.Next())
        CheckAllLeafs(property.Get().first, property.Get().second, schema, std::string());
}

void ExploreSpec(const ObjectTableSchema& schema, const Por::ConstUnit& pattern,
                 PropertyProcessor& properties, TraitProcessor& traits, BindValueList& bindings,
                 BindValueList& joins) {
    if (!pattern.IsValid())
        return;
    if (!IsSchemaObjectType(pattern, schema))
        Common::ThrowError(WrongObjectType(COMMON_LINE_TAG, pattern, schema));
    // Both checks must precede the handler, whose constructor already turns the pattern root's
    // traits into conditions.
    CheckAllProperties(pattern, schema);
    PropertyAndTraitHandler handler(schema, pattern, properties, traits, bindings, joins);
    schema.ForEachPatternColumn(handler);
}

void ExploreObject(const ObjectTableSchema& schema, const Por::ConstUnit& object,
                   PropertyProcessor& properties, BindValueList& bindings, BindValueList& joins,
                   bool withBlob) {
    if (!object.IsValid())
        return;
    if (!IsSchemaObjectType(object, schema))
        Common::ThrowError(WrongObjectType(COMMON_LINE_TAG, object, schema));
    PropertyHandler handler(schema, object, properties, bindings, joins);
    schema.ForEachColumn(handler);
    // An object that filled nothing but service columns gets no raw-data column either.
    if (handler.HasOwnValues())
        AddRawDataParameter(schema, properties, object, bindings, withBlob);
}

void AddRawDataParameter(const ObjectTableSchema& schema, PropertyProcessor& properties,
                         const Por::ConstUnit& object, BindValueList& bindings, bool withBlob) {
    // Without the blob the empty value is still numbered and bound, so an update overwrites the
    // column in both cases.
    Por::Unit value;
    if (withBlob) {
        std::vector<uint8_t> blob;
        object.WriteBlob(blob);
        value = Por::Unit(Por::GetDefaultUnitFactory()->CreateBlob(blob));
    }
    const std::string path = GetRawDataColumnName();
    const uint32_t number = properties.ProcessProperty(path);
    bindings.push_back({"", path, value, number, false});
}

}  // namespace Dml::Relational
