/*
 * Turns each comparison asked of one pattern item into a constraint on its tuple variable. The
 * operations share one path: derive a value type code, write the value as text, pass both on, so
 * even numbers and GUIDs travel as strings beside their code. The item's kind, read once at
 * construction, decides whether the code is that of a plain value or of an array element.
 */
#include "dml/tuples/unit_variable.h"

#include "common/error.h"
#include "dml/tuples/tuple_query.h"
#include "por/unit/array_operations.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/value_kind.h"

#include <list>

namespace Dml::Query {

namespace {

// Added to a kind to get the code of an array element of that kind: a string, 13, becomes 13 + 18
// = 31, the StringItemValueType below. The three constants must change together.
constexpr uint32_t ArrayItemOffset = 18;
constexpr uint32_t StringValueType = 13;
constexpr uint32_t StringItemValueType = 31;

}  // namespace

Common::String ScalarToString(const Por::View::Unit& value) {
    Common::String text;
    if (!Por::Util::ValueToString(value, text))
        throw Common::MakeTraceLevelError(0x00FC0001,
                                          Common::LocalizeMessage(u"DML: The value is not scalar."),
                                          1, COMMON_LINE_TAG);
    return text;
}

UnitVariable::UnitVariable(Tuples::TupleVariable& variable, const Por::View::Unit& unit)
    : TupleVar(&variable), Unit(&unit), Kind(Por::Util::GetValueTypeIndex(unit)) {}

// The kind comes from the value and the shift from the item: a string compared with an array item
// gives 31, with any other item 13.
uint32_t UnitVariable::ScalarValueType(const Por::View::Unit& value) const {
    const uint32_t kind = Por::Util::GetValueTypeIndex(value);
    return Kind == Por::KindArray ? kind + ArrayItemOffset : kind;
}

// Patterns are matched as text, so the kind of the pattern value plays no part in the code.
uint32_t UnitVariable::PatternValueType() const {
    return Kind == Por::KindArray ? StringItemValueType : StringValueType;
}

// Constrains the type alone. The argument counts just for an array item, where it stands for an
// element; otherwise the item's own kind is used.
void UnitVariable::AnyValue(const Por::View::Unit& value) {
    TupleVar->SetValueType(Kind == Por::KindArray ? ScalarValueType(value) : Kind);
}

void UnitVariable::EqualValue(const Por::View::Unit& value) {
    ValueType = ScalarValueType(value);
    TupleVar->EqualValue(ScalarToString(value), ValueType);
}

void UnitVariable::Less(const Por::View::Unit& value) {
    ValueType = ScalarValueType(value);
    TupleVar->Less(ScalarToString(value), ValueType);
}

void UnitVariable::LessEqual(const Por::View::Unit& value) {
    ValueType = ScalarValueType(value);
    TupleVar->LessEqual(ScalarToString(value), ValueType);
}

void UnitVariable::Greater(const Por::View::Unit& value) {
    ValueType = ScalarValueType(value);
    TupleVar->Greater(ScalarToString(value), ValueType);
}

void UnitVariable::GreaterEqual(const Por::View::Unit& value) {
    ValueType = ScalarValueType(value);
    TupleVar->GreaterEqual(ScalarToString(value), ValueType);
}

// All texts are collected before the tuple variable is touched, so an element that is not scalar
// throws without leaving half a constraint.
void UnitVariable::Includes(const Por::View::Unit& value) {
    const Por::View::ArrayValue* array = Por::GetArrayValue(value);
    std::list<Common::String> texts;
    auto convert = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& element) {
        texts.push_back(ScalarToString(element));
        return false;
    });
    array->ForEach(convert);

    uint32_t valueType = Kind;
    if (Kind == Por::KindArray) {
        if (array->IsEmpty())
            throw Common::MakeTraceLevelError(
                0x00FC0001, Common::LocalizeMessage(u"Empty array for 'HasIntersection' operation"),
                1, COMMON_LINE_TAG);
        // The first element decides the code for the whole list, which is why an empty list is
        // refused for an array item.
        valueType = Por::Util::GetValueTypeIndex(*Por::GetArrayElement(value, 0)) + ArrayItemOffset;
    }
    ValueType = valueType;
    TupleVar->SetValueType(valueType);

    using Adapter =
        Tuples::TupleVariable::StringIteratorAdapter<std::list<Common::String>::iterator>;
    Adapter begin(texts.begin(), TupleVar->GetValueConverter());
    const Adapter end(texts.end());
    TupleVar->In(Tuples::Column::Value, Tuples::CollectStrings(begin, end),
                 !TupleVar->BindsValuesAsText());
}

void UnitVariable::ValueIncludedInArray(const Por::View::Unit& value) {
    // The roles are reversed here: the scalar is looked for among the item's elements, so the code
    // is shifted without a further test.
    if (Kind != Por::KindArray)
        Por::Util::Detail::ThrowTypeMismatch(Por::KindArray, Kind);
    ValueType = Por::Util::GetValueTypeIndex(value) + ArrayItemOffset;
    TupleVar->EqualValue(ScalarToString(value), ValueType);
}

void UnitVariable::Like(const Por::View::Unit& value) {
    ValueType = PatternValueType();
    TupleVar->Like(ScalarToString(value), ValueType);
}

void UnitVariable::InsensitiveLike(const Por::View::Unit& value) {
    ValueType = PatternValueType();
    TupleVar->InsensitiveLike(ScalarToString(value), ValueType);
}

void UnitVariable::DirectRelative(const Por::View::Unit& value) {
    ValueType = PatternValueType();
    TupleVar->DirectRelative(ScalarToString(value), ValueType);
}

void UnitVariable::DirectParents(const Por::View::Unit& value) {
    ValueType = PatternValueType();
    TupleVar->DirectParents(ScalarToString(value), ValueType);
}

}  // namespace Dml::Query
