/*
 * Finds the array inside a unit by having the unit accept a small visitor that keeps the address
 * of the value it is shown. The two Reach visitors leave that address null for other kinds, while
 * the two Require visitors raise, so the visitor a function picks decides how it treats a unit
 * that is not an array. Lookups and searches then hand the array a lambda processor that writes
 * its answer into a local variable and answers true to stop.
 */
#include "por/unit/array_operations.h"

#include "por/unit/module_error.h"
#include "por/utilities/unit_equality.h"

namespace Por {

namespace {

// Records the array value of a unit of that kind; ignores every other kind.
struct ViewArrayReach final : View::NullVisitor {
    using View::NullVisitor::Visit;
    const View::ArrayValue* Value = nullptr;
    void Visit(const View::ArrayValue& value) override { Value = &value; }
};
struct ConstructionArrayReach final : Construction::NullVisitor {
    using Construction::NullVisitor::Visit;
    Construction::ArrayValue* Value = nullptr;
    void Visit(Construction::ArrayValue& value) override { Value = &value; }
};

// Records the array value; every other kind raises the type mismatch.
struct ViewArrayRequire final : View::ArrayVisitor {
    using View::ArrayVisitor::Visit;
    const View::ArrayValue* Value = nullptr;
    void Visit(const View::ArrayValue& value) override { Value = &value; }
};
struct ConstructionArrayRequire final : Construction::ArrayVisitor {
    using Construction::ArrayVisitor::Visit;
    Construction::ArrayValue* Value = nullptr;
    void Visit(Construction::ArrayValue& value) override { Value = &value; }
};

const View::ArrayValue* FindArray(const View::Unit& unit) {
    ViewArrayReach reach;
    unit.Accept(reach);
    return reach.Value;
}

// True at the first element the predicate accepts.
template <typename Predicate>
bool AnyElement(const View::Unit& array, Predicate predicate) {
    const View::ArrayValue* value = FindArray(array);
    if (!value)
        return false;
    // The answer travels through this captured variable, not through a result of ForEach. An empty
    // array never calls the lambda, so it gives false.
    bool found = false;
    auto search = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        found = predicate(element);
        return found;
    });
    value->ForEach(search);
    return found;
}

}  // namespace

void AddArrayElement(Construction::Unit& unit, Construction::UnitPtr element) {
    ConstructionArrayReach reach;
    unit.Accept(reach);
    // The move happens only in this branch; otherwise the parameter still owns the element and
    // destroys it on return.
    if (reach.Value)
        reach.Value->PushBack(std::move(element));
}

const View::ArrayValue* GetArrayValue(const View::Unit& unit) {
    ViewArrayRequire require;
    unit.Accept(require);
    // Not null here, because Accept has already raised for any other kind. The pointer leads into
    // the unit and must not outlive it.
    return require.Value;
}

Construction::ArrayValue* GetConstructionArrayValue(Construction::Unit& unit) {
    ConstructionArrayRequire require;
    unit.Accept(require);
    return require.Value;
}

const View::Unit* GetArrayElement(const View::Unit& unit, uint64_t index) {
    const View::ArrayValue* value = FindArray(unit);
    if (!value)
        return nullptr;
    const View::Unit* found = nullptr;
    auto take = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
        found = &element;
        return true;
    });
    // An index out of range raises in here, so a null result can only mean that the unit is not an
    // array.
    value->At(index, take);
    return found;
}

Construction::Unit* GetConstructionArrayElement(Construction::Unit& unit, uint64_t index) {
    ConstructionArrayReach reach;
    unit.Accept(reach);
    if (!reach.Value)
        return nullptr;
    Construction::Unit* found = nullptr;
    auto take = MakeProcessor<Construction::Unit>([&](Construction::Unit& element) {
        found = &element;
        return true;
    });
    reach.Value->At(index, take);
    return found;
}

uint64_t GetArraySize(const View::Unit& unit) {
    const View::ArrayValue* value = FindArray(unit);
    // An empty array and a unit of another kind both give 0, so the count cannot tell them apart.
    return value ? value->Size() : 0;
}

bool IsUnitInArray(const View::Unit& array, const View::Unit& unit) {
    return AnyElement(array, [&](const View::Unit& e) { return Util::UnitsEqual(e, unit); });
}

// With an element 5 that carries a trait and a plain 5 to look for, this answers true where
// IsUnitInArray answers false.
bool IsValueInArray(const View::Unit& array, const View::Unit& unit) {
    return AnyElement(array, [&](const View::Unit& e) { return Util::AreValuesEqual(e, unit); });
}

void ForEachArrayElement(const View::Unit& unit, ItemProcessor<const View::Unit>& processor) {
    GetArrayValue(unit)->ForEach(processor);
}

namespace Util {

Construction::UnitFactory& BasicOperations::GetUnitFactory() const {
    // The constructor accepts a null factory, so its absence shows only when an operation first
    // asks for it.
    if (!Factory)
        ThrowModuleError(Common::MakeTraceLevelError(
            ErrorCode::Generic, Common::LocalizeMessage(u"Unit factory is not defined"), 1,
            COMMON_LINE_TAG));
    return *Factory;
}

}  // namespace Util
}  // namespace Por
