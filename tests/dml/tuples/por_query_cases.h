/*
 * Turns a table of named pattern factories into report specifications whose answers are known in
 * advance. A case builds its units anew for every specification, MakeSpecification shares them and
 * adds the excluded GUIDs, and the running test compares the rows with Expected or, for a count,
 * with Count. The indexes are those of the fixture's stored objects, so a changed fact there can
 * change the answers here.
 */
#pragma once
// Report specifications over the objects of por_query_fixture.h with the subjects (or the count)
// each must select, shared by the tests that run the translated statements.
#include "dml/api/report_specification.h"
#include "por/unit/unit_builders.h"
#include "por_query_fixture.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TupleQueryTest {

using namespace PorTest;

// Takes ownership and hands the unit on as const, so options such as a limit have to be set before
// this call.
inline std::shared_ptr<const Por::View::Unit> ShareUnit(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

inline UnitPtr U64(uint64_t value) { return Factory().CreateUInt64(value); }
inline UnitPtr GuidOf(const std::string& text) {
    Common::Guid guid{};
    Common::TextToGuid(guid, text.c_str());
    return Factory().CreateGuid(guid);
}
// For text written as UTF-8 byte escapes; Str takes UTF-16 literals instead.
inline UnitPtr Utf8(const char* text) { return Factory().CreateString(Common::FromUtf8(text)); }
inline UnitPtr Trait(UnitPtr unit, const char* trait, UnitPtr value) {
    return WithTrait(std::move(unit), trait, std::move(value));
}
// The sort key is the one property of a composite inside an array. The leaf gives the key's kind,
// not a value to match: U64(0) orders the time stamps 10 to 60. Descending order is the mere
// presence of a trait with a nil value.
inline UnitPtr Sorting(const char* name, UnitPtr leaf, bool descending) {
    return Comp("SortingOptions",
                Arr(Comp(name, descending ? Trait(std::move(leaf), "Descending", Nil())
                                          : std::move(leaf))));
}

// The cases fill this by position, so a new field belongs at the end with a default; inserting one
// earlier would shift the flags of the cases that write out "false, -1, true, false".
struct QueryCase {
    const char* Name;
    // A factory rather than a unit, because ShareUnit consumes the unit and the same case is
    // translated several times, for different tables or first with EXPLAIN.
    std::function<UnitPtr()> Pattern;
    std::function<UnitPtr()> Options;  // empty: no options
    std::vector<int> Excluded;          // object indexes, -1 for an object not stored
    std::vector<int> Expected;          // object indexes
    bool Ordered = false;               // Expected is the order of the results
    // A value of 0 or more makes this a count case: the single row holds the number and Expected
    // is not looked at.
    int Count = -1;                     // a count request's answer
    bool V1 = true;                     // the v1 table can answer it (no array items)
    bool SameOnPostgres = true;         // PostgreSQL answers the same (LIKE, collation, doubles)
};

inline Dml::ReportSpecification MakeSpecification(const QueryCase& c) {
    Dml::ReportSpecification specification(
        Por::ConstUnit(ShareUnit(c.Pattern())),
        c.Options ? Por::ConstUnit(ShareUnit(c.Options())) : Por::ConstUnit());
    // Index -1 becomes the GUID of object 99, which the fixture does not store. Repeated indexes
    // collapse in the set, so {1, 2, -1, 1} leaves three GUIDs.
    for (int index : c.Excluded)
        specification.GetExcludedObjects()->insert(ObjectGuid(index < 0 ? 99 : index));
    return specification;
}

// An empty composite carrying a root trait, which matches the path "^Is" and no property. Objects
// 0, 1, 3 and 5 qualify.
inline UnitPtr IsMachine() { return Trait(Comp(), "Is", Str(u"Machine")); }

inline std::vector<QueryCase> QueryCases() {
    using V = std::vector<int>;
    // Where a trait compares, the leaf under it supplies just the kind: in "greater", I32(0) says
    // integer and the trait's I32(20) is the bound, so sizes 25, 35 and 100 give objects 2, 3 and
    // 5. "Between" includes both ends, as 5 and 25 are selected. String sorting is by character
    // code, which puts "Alphabet" and "O'Brien" before "alpha".
    return {
        {"string equality", [] { return Comp("Name", Str(u"alpha")); }, {}, {}, V{0}},
        {"string with an apostrophe", [] { return Comp("Name", Str(u"O'Brien")); }, {}, {}, V{5}},
        {"no match", [] { return Comp("Name", Str(u"nobody")); }, {}, {}, V{}},
        {"integer equality", [] { return Comp("Size", I32(15)); }, {}, {}, V{1}},
        {"negative integer", [] { return Comp("Size", I32(-5)); }, {}, {}, V{4}},
        {"two properties", [] { return Comp("Size", I32(5), "Name", Str(u"alpha")); }, {}, {},
         V{0}},
        {"GUID equality", [] { return Comp("Id", GuidOf(GuidValue(2))); }, {}, {}, V{2}},
        {"boolean", [] { return Comp("Flag", Bool(true)); }, {}, {}, V{0}},
        {"greater", [] { return Comp("Size", Trait(I32(0), "Greater", I32(20))); }, {}, {},
         V{2, 3, 5}},
        {"less equal", [] { return Comp("Size", Trait(I32(0), "LessEqual", I32(5))); }, {}, {},
         V{0, 4}},
        {"between",
         [] { return Comp("Size", Trait(I32(0), "Between", Comp("From", I32(5), "To", I32(25)))); },
         {}, {}, V{0, 1, 2}},
        {"double greater", [] { return Comp("Ratio", Trait(Dbl(0), "Greater", Dbl(1.0))); }, {},
         {}, V{1, 2, 4}, false, -1, true, false},
        {"string in",
         [] { return Comp("Name", Trait(Str(u""), "In", Arr(Str(u"beta"), Str(u"delta")))); },
         {}, {}, V{1, 4}},
        {"integer in", [] { return Comp("Size", Trait(I32(0), "ValueIn", Arr(I32(5), I32(25)))); },
         {}, {}, V{0, 2}},
        {"like", [] { return Comp("Name", Trait(Str(u""), "Like", Str(u"%et%"))); }, {}, {},
         V{1, 3}},
        {"insensitive like",
         [] { return Comp("Name", Trait(Str(u""), "InsensitiveLike", Str(u"ALPHA%"))); }, {}, {},
         V{0, 3}},
        {"nested property", [] { return Comp("Info", Comp("Host", Str(u"h1"))); }, {}, {}, V{0, 2}},
        {"root trait", [] { return IsMachine(); }, {}, {}, V{0, 1, 3, 5}},
        {"not on a property", [] { return Comp("Name", Trait(Str(u""), "Not", Str(u"alpha"))); },
         {}, {}, V{1, 2, 3, 4, 5}},
        {"not on the root",
         [] {
             // The positive part, Size above 0, gives 0, 1, 2, 3 and 5; the negated composite then
             // takes out object 1, whose name is "beta".
             return Trait(Comp("Size", Trait(I32(0), "Greater", I32(0))), "Not",
                          Comp("Name", Str(u"beta")));
         },
         {}, {}, V{0, 2, 3, 5}},
        {"any value", [] { return Comp("Ratio", Trait(Dbl(0), "AnyValue", Nil())); }, {}, {},
         V{0, 1, 2, 4}, false, -1, true, false},
        {"nil item: the predicate exists", [] { return Comp("Id", Nil()); }, {}, {}, V{0, 1, 2, 4}},
        {"string array intersection",
         [] { return Comp("Tags", Trait(Arr(), "HasIntersection", Arr(Str(u"red"), Str(u"x")))); },
         {}, {}, V{0, 2}, false, -1, false},
        {"byte array intersection",
         [] { return Comp("Codes", Trait(Arr(), "HasIntersection", Arr(U8(3), U8(4)))); }, {}, {},
         V{1, 2}, false, -1, false},
        {"value in array",
         [] { return Comp("Tags", Trait(Arr(), "ValueIncludedInArray", Str(u"green"))); }, {}, {},
         V{1}, false, -1, false},
        {"any array item", [] { return Comp("Tags", Trait(Arr(), "AnyValue", Str(u""))); }, {},
         {}, V{0, 1, 2}, false, -1, false},
        {"like on array items", [] { return Comp("Tags", Trait(Arr(), "Like", Str(u"gr%"))); },
         {}, {}, V{1}, false, -1, false},
        {"name with a dot", [] { return Comp("a.b", Str(u"dot1")); }, {}, {}, V{1}},
        {"name with a roof", [] { return Comp("x^y", Str(u"roof2")); }, {}, {}, V{2}},
        {"name beyond U+00FF",
         [] { return Comp("\xe5\x90\x8d\xe5\x89\x8d", Utf8("\xc3\xbcn\xc3\xaf")); }, {}, {}, V{1}},
        {"like beyond U+00FF",
         [] {
             // The pattern is one multi-byte character and a wildcard. The values of objects 0 and
             // 3 begin with it, while object 1 has the same property with other text.
             return Comp("\xe5\x90\x8d\xe5\x89\x8d",
                         Trait(Str(u""), "Like", Utf8("\xe5\x90\x8d%")));
         },
         {}, {}, V{0, 3}},
        {"sorted descending", [] { return IsMachine(); },
         [] { return Sorting("DmlTimeStamp", U64(0), true); }, {}, V{5, 3, 1, 0}, true},
        {"sorted with offset and limit",
         [] { return Comp("Size", Trait(I32(0), "Greater", I32(-100))); },
         [] {
             // The pattern matches all six objects, and ascending time stamps put them in index
             // order. Skipping one and taking two therefore leaves 1 and 2.
             UnitPtr options = Sorting("DmlTimeStamp", U64(0), false);
             // The options are still mutable here; the composite is a reference into the unit that
             // is returned.
             auto& composite = CompositeOf(*options);
             composite.Set(Factory().CreateProperty(Por::Title("OffsetOptions"), U32(1)));
             composite.Set(Factory().CreateProperty(Por::Title("LimitOptions"), U32(2)));
             return options;
         },
         {}, V{1, 2}, true},
        {"sorted by a string", [] { return IsMachine(); },
         [] { return Sorting("Name", Str(u""), false); }, {}, V{3, 5, 0, 1}, true, -1, true, false},
        {"count", [] { return IsMachine(); }, [] { return Comp("Counter", Comp()); }, {}, V{},
         false, 4},
        {"count ignores paging", [] { return IsMachine(); },
         [] { return Comp("Counter", Comp(), "LimitOptions", U32(1), "OffsetOptions", U32(1)); },
         {}, V{}, false, 4},
        {"excluded objects", [] { return IsMachine(); }, {}, V{0, 1, -1}, V{3, 5}},
    };
}

}  // namespace TupleQueryTest
