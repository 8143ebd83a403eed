/*
 * Builds a composite that maps names to arrays of values, and wraps units into such "Searchable"
 * arrays. Add appends to the array that Find returns, or hands a new key to Set, which wraps the
 * value and stores the result as the property. Both check the name before they touch the tree. The
 * composite is created once and shared, so a unit obtained from Data shows later additions, while
 * CopyData gives a separate one.
 */
#include "por/utilities/dictionary.h"

#include "common/format.h"
#include "por/unit/array_operations.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_printer.h"

namespace Por {

namespace {

// The name is checked before the value, so the value may still be null here; the message then
// carries an empty text.
[[noreturn]] void ThrowEmptyPropertyName(const Construction::Unit* value) {
    Common::String text = value ? Util::UnitToString(*value) : Common::String();
    Common::ThrowError(Common::Error(
        ErrorCode::Generic,
        Common::FormatPlaceholders(
            Common::String(Common::LocalizeMessage(
                u"Por::Dictionary doesn't support empty property name. Value = '{0}'.")),
            text),
        COMMON_LINE_TAG));
}

void CheckName(const Title& name, const Construction::UnitPtr& value) {
    if (*name.GetText() == '\0')
        ThrowEmptyPropertyName(value.get());
}

}  // namespace

// Members are initialised in declaration order, so DataUnit already holds the composite when Root
// takes its address; DataUnit must stay declared before Root.
Dictionary::Dictionary(Construction::UnitFactory& factory)
    : Factory(&factory), DataUnit(factory.CreateComposite()), Root(DataUnit.get()) {}

// The key is looked up by name rather than by a one-token path: path escaping leaves '&'
// alone, so a key such as "a&d;b" would be read back as "a.b" and never found again, and every
// Add to it would replace the values stored before.
Construction::Unit* Dictionary::Find(const Title& name) {
    Construction::Property* property = Util::FindConstructionProperty(*Root, name);
    return property ? &property->GetUnit() : nullptr;
}

void Dictionary::Set(const Title& name, Construction::UnitPtr value) {
    CheckName(name, value);
    // Wrapping finishes before AddProperty is entered, so a null value raises while the key still
    // holds its old array.
    Util::AddProperty(*Root, name, WrapToSearchableArray(std::move(value), *Factory), *Factory);
}

void Dictionary::Add(const Title& name, Construction::UnitPtr value) {
    CheckName(name, value);
    Construction::Unit* array = Find(name);
    if (!array) {
        Set(name, std::move(value));
        return;
    }
    uint32_t kind = Util::GetValueTypeIndex(*array);
    if (kind != KindArray)
        Common::ThrowError(Util::Detail::MakePropertyTypeMismatchError(name, KindArray, kind));
    // This path bypasses WrapToSearchableArray, whose null check covers new keys, and so needs its
    // own.
    if (!value)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    // An Array value becomes one nested element here: adding [1, 2] to a new key and then [3]
    // gives [1, 2, [3]].
    AddArrayElement(*array, std::move(value));
}

std::shared_ptr<Construction::Unit> Dictionary::Data() const {
    if (!DataUnit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    return DataUnit;
}

Construction::UnitPtr Dictionary::CopyData() const { return Util::CopyUnit(*Data(), *Factory); }

Construction::UnitPtr WrapToSearchableArray(Construction::UnitPtr unit,
                                            Construction::UnitFactory& factory) {
    if (!unit)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    if (Util::IsArray(*unit)) {
        if (!Util::HasTrait(*unit, "Searchable"))
            Util::AddNilTrait(*unit, "Searchable", factory);
        return unit;
    }
    Construction::UnitPtr array = factory.CreateArray();
    Util::AddNilTrait(*array, "Searchable", factory);
    AddArrayElement(*array, std::move(unit));
    return array;
}

Unit WrapToSearchableArray(Unit& unit) {
    std::shared_ptr<const View::Unit> source = unit.ConstUnit::ShareUnit();
    if (!source)
        Detail::ThrowNullUnit(COMMON_LINE_TAG);
    if (Util::IsArray(*source)) {
        if (!Util::HasTrait(*source, "Searchable")) {
            // A handle without a factory of its own falls back to the default one.
            Construction::UnitFactory* factory =
                unit.GetFactory() ? unit.GetFactory() : GetDefaultUnitFactory();
            Util::AddNilTrait(*unit.ShareUnit(), "Searchable", *factory);
        }
        return unit;
    }
    Unit array(ArrayUnit);
    Construction::UnitFactory& factory = *GetDefaultUnitFactory();
    std::shared_ptr<Construction::Unit> target = array.ShareUnit();
    // The handle keeps its unit, so the array takes a deep copy instead of moving it in.
    AddArrayElement(*target, Util::CopyUnit(*source, factory));
    Util::AddNilTrait(*target, "Searchable", factory);
    return array;
}

namespace Util {

void ForEachProperty(const ConstUnit& unit, ItemProcessor<const View::Property>& processor) {
    std::shared_ptr<const View::Unit> shared = unit.ShareUnit();
    if (shared)
        ForEachProperty(*shared, processor);
}

}  // namespace Util
}  // namespace Por
