/*
 * Builds unit trees in one expression and gives tests direct access to their arrays, composites
 * and traits. The builders draw on the one factory behind Factory(), and units are moved into the
 * tree that takes them, so a UnitPtr handed to a builder must not be used afterwards. Arrays keep
 * the order of their arguments, while composites and trait sets put their members in an order of
 * their own. ArrayOf and CompositeOf find the concrete value through a visitor, and Arr and Comp
 * are built on them.
 */
#pragma once
// Terse builders of in-memory units for the tests of this folder.
#include "common/string.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/module_error.h"
#include "por/utilities/unit_printer.h"

#include <gtest/gtest.h>

#include <functional>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace PorTest {

using Por::Construction::UnitPtr;

inline Por::Construction::InMemoryUnitFactory& Factory() {
    return Por::Construction::InMemoryUnitFactory::Instance();
}

// The unit's text form, for readable comparisons and failure messages.
inline std::string Dump(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}

// The Common::Error the call raises; a test failure when it raises none.
inline Common::Error CatchError(const std::function<void()>& call) {
    // Only a Common::Error is caught; another exception type passes through to the test framework.
    // Without any error the test is marked as failed and the caller gets a default Error to go on
    // with.
    try {
        call();
    } catch (const Common::Error& e) {
        return e;
    }
    ADD_FAILURE() << "no error";
    return {};
}

inline UnitPtr Nil() { return Factory().CreateNil(); }
inline UnitPtr Bool(bool v) { return Factory().CreateBool(v); }
inline UnitPtr U8(uint8_t v) { return Factory().CreateUInt8(v); }
inline UnitPtr I8(int8_t v) { return Factory().CreateInt8(v); }
inline UnitPtr U32(uint32_t v) { return Factory().CreateUInt32(v); }
inline UnitPtr I32(int32_t v) { return Factory().CreateInt32(v); }
inline UnitPtr Dbl(double v) { return Factory().CreateDouble(v); }
inline UnitPtr Bytes(std::vector<uint8_t> v) { return Factory().CreateBlob(v); }
inline UnitPtr Str(const char16_t* v) { return Factory().CreateString(v); }
// Only the first byte of Data4 can be chosen; the other seven stay zero through the braces at g.
inline UnitPtr Guid(uint32_t d1, uint16_t d2 = 0, uint16_t d3 = 0, uint8_t d4first = 0) {
    Common::Guid g{};
    g.Data1 = d1;
    g.Data2 = d2;
    g.Data3 = d3;
    g.Data4[0] = d4first;
    return Factory().CreateGuid(g);
}
inline UnitPtr Err(const Common::Error& e) { return Factory().CreateError(e); }

// Reaches the array or the composite value of a unit.
inline Por::Construction::ArrayValue& ArrayOf(Por::Construction::Unit& unit) {
    // The visitor overrides the one overload it wants and leaves the rest to NullVisitor; the
    // using line keeps those from being hidden. Value stays null for a unit of another kind, so
    // the caller must pass an array.
    struct Reach : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        Por::Construction::ArrayValue* Value = nullptr;
        void Visit(Por::Construction::ArrayValue& v) override { Value = &v; }
    } reach;
    unit.Accept(reach);
    return *reach.Value;
}
// Works like ArrayOf, with the same condition: the unit has to hold a composite.
inline Por::Construction::CompositeValue& CompositeOf(Por::Construction::Unit& unit) {
    struct Reach : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        Por::Construction::CompositeValue* Value = nullptr;
        void Visit(Por::Construction::CompositeValue& v) override { Value = &v; }
    } reach;
    unit.Accept(reach);
    return *reach.Value;
}

template <typename... Units>
UnitPtr Arr(Units... elements) {
    // The fold over the comma operator runs from left to right, so Arr(U8(1), U8(2)) pushes 1
    // first.
    UnitPtr unit = Factory().CreateArray();
    (ArrayOf(*unit).PushBack(std::move(elements)), ...);
    return unit;
}

// Comp("a", U32(1), "b", Nil()): names and units in turn.
inline UnitPtr Comp() { return Factory().CreateComposite(); }
// Takes one name and unit off the front and builds the rest by calling itself, down to the empty
// Comp() above. The last pair is thus set first.
template <typename... Rest>
UnitPtr Comp(const std::string& name, UnitPtr value, Rest... rest) {
    UnitPtr unit = Comp(std::move(rest)...);
    CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title(name), std::move(value)));
    return unit;
}

// Adds to the set and replaces nothing, so two calls with one name and different values leave two
// traits.
inline UnitPtr WithTrait(UnitPtr unit, const std::string& name, UnitPtr value) {
    unit->GetTraits().Add(Factory().CreateTrait(Por::Title(name), std::move(value)));
    return unit;
}

// Names of the traits in set order, and of the properties in composite order.
inline std::vector<std::string> TraitNames(const Por::View::Unit& unit) {
    std::vector<std::string> names;
    // Answering false lets ForEach go on to the next trait.
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
        names.emplace_back(t.GetName().GetText());
        return false;
    });
    unit.GetTraits().ForEach(collect);
    return names;
}
inline std::vector<std::string> PropertyNames(const Por::View::CompositeValue& value) {
    std::vector<std::string> names;
    auto collect = Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& p) {
        names.emplace_back(p.GetName().GetText());
        return false;
    });
    value.ForEach(collect);
    return names;
}

}  // namespace PorTest
