/*
 * Each test runs the path functions on a small tree built in memory and compares the results as
 * text, so one table row covers one rule. The lookups take a path and a root: a name that leads
 * nowhere gives null from the Find functions and an error from the Get functions, while a bad
 * index or trait raises even from Find. WalkPath is stricter about the form of a path and reports
 * tokens to a walker. The remaining tests go the other way, from names and units to path text, and
 * check that such paths lead back to the same unit.
 */
#include "por/utilities/unit_path.h"

#include "por/unit/array_operations.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_walk.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace PorTest;
using Common::String;

namespace {

std::string Narrow(const String& text) { return Common::ToUtf8(text); }

// The value text of a scalar unit ("-" for null, "nil", "composite", "array" for the others).
std::string Describe(const Por::View::Unit* unit) {
    // Null must be handled first, since the calls below dereference the pointer and a failed
    // lookup hands in null.
    if (!unit)
        return "-";
    String text;
    // ValueToString returns false for a unit without scalar text and so doubles as the test for
    // scalars. What is left after the two container checks is reported as "nil".
    if (Por::Util::ValueToString(*unit, text))
        return Narrow(text);
    if (Por::Util::IsArray(*unit))
        return "array";
    if (Por::Util::IsComposite(*unit))
        return "composite";
    return "nil";
}

// {a: 1 with trait t = 7 and b: {c: 2}, "x.y": 3, "a^b": 4, "p..q": 5, s: 6,
//  Items: [10, 11 ^Searchable, 12], Twice: 8 ^r=1 ^r=2, "Grüße": 9, "&amp": 13}
UnitPtr MakeTree() {
    // Names stand here raw, with their '.' and '^'; only paths escape them. The two traits named r
    // on Twice are needed for the "not unique" error. The last name is split into two literals
    // because 'e' is a hexadecimal digit and would otherwise be read as part of the \x9F escape.
    return Comp("a", WithTrait(Comp("b", Comp("c", I32(2))), "t", U32(7)),  //
                "x.y", I32(3), "a^b", I32(4), "p..q", I32(5), "s", I32(6),  //
                "Items", Arr(I32(10), WithTrait(I32(11), "Searchable", Str(u"yes")), I32(12)),
                "Twice", WithTrait(WithTrait(I32(8), "r", I32(1)), "r", I32(2)),
                "Gr\xC3\xBC\xC3\x9F" "e", I32(9), "&amp", I32(13));
}

// Writes the reported names into one string with '|' between them. An empty name after the first
// shows up as two bars in a row: ".a..b" gives "a||b".
struct PathRecorder final : Por::Util::PathWalker {
    void OnProperty(const Por::Title& name) override {
        // The bar is added only when something is already recorded, so the first name has none in
        // front.
        Calls += Calls.empty() ? "" : "|";
        Calls += name.GetText();
    }
    void OnEmptyPath() override { Calls += "<empty>"; }
    std::string Calls;
};

}  // namespace

TEST(UnitPath, LookupTable) {
    UnitPtr tree = MakeTree();
    // Found holds the text from Describe, where "-" stands for a null result.
    const struct {
        const char16_t* Path;
        const char* Found;
    } cases[] = {
        {u"", "composite"},               // the root
        {u".", "composite"},              // also the root
        {u".a", "composite"},             //
        {u".a.", "composite"},            // trailing separator ignored
        {u".a.b.c", "2"},                 //
        {u"a.b.c", "2"},                  // first token without separator
        {u".a^t", "7"},                   // trait step
        {u".x&d;y", "3"},                 // escaped '.'
        {u".a&r;b", "4"},                 // escaped '^'
        {u".p..q", "5"},                  // a doubled separator belongs to the name
        {u".Items.2", "12"},              //
        {u".Items.0x1", "11"},            // the number reader takes hexadecimal too
        {u".Items. 2", "12"},             // and blanks
        {u".Items.x", "-"},               // not a number
        {u".Items.1^Searchable", "yes"},  //
        {u".missing", "-"},               //
        {u".missing.deeper", "-"},        //
        {u".s.a", "-"},                   // property step on a scalar
        {u".s.0", "-"},                   //
        {u".Gr\u00FC\u00DFe", "9"},        // a name outside ASCII
        {u".&amp", "13"},                 // '&' that escapes nothing
        {u".Items.&d;", "-"},             // an escaped index token is no number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.Path));
        const Por::View::Unit* found = Por::Util::FindUnitAtPath(c.Path, tree.get());
        EXPECT_EQ(Describe(found), c.Found);
        // HasUnitAtPath has to agree with the lookup for every row, including those that find
        // nothing.
        EXPECT_EQ(Por::Util::HasUnitAtPath(c.Path, tree.get()), found != nullptr);
    }
    // Compares addresses, because the table's "composite" fits the root, a and b alike and would
    // not show that the root itself came back.
    EXPECT_EQ(Por::Util::FindUnitAtPath(u"", tree.get()), tree.get());
    EXPECT_EQ(Por::Util::FindUnitAtPath(u".a.", tree.get()),
              Por::Util::FindUnitAtPath(u".a", tree.get()));
    // A null root is allowed and gives null even though the path has a step to take.
    EXPECT_EQ(Por::Util::FindUnitAtPath(u".a", nullptr), nullptr);
}

// A name that is missing gives null, but an index past the end, a missing trait and an ambiguous
// trait raise. Callers of FindUnitAtPath therefore have to expect both outcomes.
TEST(UnitPath, LookupFailures) {
    UnitPtr tree = MakeTree();
    const struct {
        const char16_t* Path;
        uint32_t Code;
        const char16_t* Message;
    } cases[] = {
        {u".Items.3", 0x00FA000F, u"POR: Out of range."},
        // An index beyond 32 bits must not wrap around to element 0.
        {u".Items.4294967296", 0x00FA000F, u"POR: Out of range."},
        {u".s^t", 0x00FA001D, u"POR: Trait 't' cannot be found."},
        {u".Twice^r", 0x00FA001C, u"POR: Trait 'r' is not unique."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.Path));
        Common::Error e = CatchError([&] { Por::Util::FindUnitAtPath(c.Path, tree.get()); });
        EXPECT_EQ(e.GetCode(), c.Code);
        EXPECT_EQ(e.GetMessage(), String(c.Message));
    }

    // The path stops at a, which has no property "nope". GetUnitAtPath returns a reference and has
    // no null to give back, so it raises and quotes the whole path, not just the token that
    // failed.
    Common::Error e = CatchError([&] { Por::Util::GetUnitAtPath(u".a.nope", tree.get()); });
    EXPECT_EQ(e.GetCode(), 0x00FA001Bu);
    EXPECT_EQ(e.GetMessage(), String(u"POR: Branch '.a.nope' cannot be found."));
    // The error also carries the name of the function that raised it. It is a C string, hence the
    // comparison by content.
    EXPECT_STREQ(e.GetInfo()->Function, "CheckBranchValidity");
    // On success both forms lead to the same object, not to a copy of it.
    EXPECT_EQ(&Por::Util::GetUnitAtPath(u".s", tree.get()),
              Por::Util::FindUnitAtPath(u".s", tree.get()));
}

TEST(UnitPath, ConstructionLookupReadsTraitTokensAsProperties) {
    UnitPtr tree = MakeTree();
    // a has a trait t but no property t; "^b" is the property b of a.
    EXPECT_EQ(Por::Util::FindConstructionUnitAtPath(u".a^t", tree.get()), nullptr);
    // Goes from a to its property b and on to c, which holds 2. The ordinary lookup would take
    // "^b" for a trait of a.
    EXPECT_EQ(Describe(Por::Util::FindConstructionUnitAtPath(u".a^b.c", tree.get())), "2");
    EXPECT_EQ(Describe(Por::Util::FindConstructionUnitAtPath(u".Items.1", tree.get())), "11");
    EXPECT_EQ(Por::Util::FindConstructionUnitAtPath(u".s.x", tree.get()), nullptr);
    EXPECT_EQ(Por::Util::FindConstructionUnitAtPath(u"", tree.get()), tree.get());

    // The Get form raises where the Find form above gave null, and the message keeps the '^' as it
    // was written.
    Common::Error e =
        CatchError([&] { Por::Util::GetConstructionUnitAtPath(u".a^t", tree.get()); });
    EXPECT_EQ(e.GetMessage(), String(u"POR: Branch '.a^t' cannot be found."));
    // Reading '^' differently does not change the array rule: Items has indexes 0 to 2, so 3
    // raises here too.
    e = CatchError([&] { Por::Util::FindConstructionUnitAtPath(u".Items.3", tree.get()); });
    EXPECT_EQ(e.GetCode(), 0x00FA000Fu);
}

// WalkPath wants a leading '.' and no separator at the end, so "a" and ".a." are errors here
// although the lookups accept such paths. An empty token in the middle is passed on as an empty
// name.
TEST(UnitPath, WalkPathTokensAndStrictErrors) {
    const struct {
        const char16_t* Path;
        // The names joined by the recorder, after unescaping: "&d;" arrives as '.' and "&r;" as
        // '^'.
        const char* Calls;  // null: the walk raises
        const char16_t* Message;
        const char* Function;
    } cases[] = {
        {u"", "<empty>", nullptr, nullptr},
        {u".a", "a", nullptr, nullptr},
        {u".a..b", "a||b", nullptr, nullptr},
        {u".a^b.c", "a^b|c", nullptr, nullptr},  // '^' is an ordinary character here
        {u".x&d;y&r;z", "x.y^z", nullptr, nullptr},
        {u"a", nullptr, u"POR: Beginning of unit path 'a' contains an incorrect symbol.",
         "WalkPath"},
        {u"^a", nullptr, u"POR: Beginning of unit path '^a' contains an incorrect symbol.",
         "WalkPath"},
        {u".", nullptr, u"POR: Unit path '.' contains an empty token.", "WalkPath"},
        {u".a.", nullptr, u"POR: There is an invalid separator at the end of path '.a.'.",
         "AdvanceAndUnescape"},
        {u"..", nullptr, u"POR: There is an invalid separator at the end of path '..'.",
         "AdvanceAndUnescape"},
        {u".a.b.", nullptr, u"POR: There is an invalid separator at the end of path '.a.b.'.",
         "AdvanceAndUnescape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.Path));
        // A new recorder for each row keeps names from an earlier path out of the comparison.
        PathRecorder recorder;
        if (c.Calls) {
            Por::Util::WalkPath(c.Path, recorder);
            EXPECT_EQ(recorder.Calls, c.Calls);
            continue;
        }
        // In ".a.b." two good tokens stand before the bad separator, yet the recorder must stay
        // empty. The whole path therefore has to be checked before the first name is reported.
        Common::Error e = CatchError([&] { Por::Util::WalkPath(c.Path, recorder); });
        EXPECT_EQ(e.GetCode(), 0x00FA0001u);
        EXPECT_EQ(e.GetMessage(), String(c.Message));
        EXPECT_STREQ(e.GetInfo()->Function, c.Function);
        // A rejected path reaches the walker with nothing at all.
        EXPECT_EQ(recorder.Calls, "");
    }
}

// The call takes the last token off the path in place and returns it unescaped. For
// ".Items.3^Searchable" the caller gets "Searchable", and ".Items.3" remains in the string. A
// doubled separator belongs to the name, which is why ".a.b^^c" is cut at the '.' and yields
// "b^^c".
TEST(UnitPath, SplitLastPathToken) {
    const struct {
        const char16_t* Path;
        const char* Token;
        // 1 when the token followed '^', 0 when it followed '.'. Without a separator to cut at,
        // the caller's variable keeps its value.
        int Flag;  // -1: left untouched
        // A path that is one lone separator is left as it is and yields an empty token.
        const char16_t* Rest;
    } cases[] = {
        {u".Items.3^Searchable", "Searchable", 1, u".Items.3"},
        {u".Key", "Key", 0, u""},
        {u"Key", "Key", -1, u""},
        {u"a..b", "a..b", -1, u""},
        {u".a.b^^c", "b^^c", 0, u".a"},
        {u".a.x&d;y", "x.y", 0, u".a"},
        {u".a.", "a.", 0, u""},  // a trailing separator stays with the token
        {u"", "", -1, u""},
        {u".", "", -1, u"."},
        {u"^", "", -1, u"^"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.Path));
        // Two runs with opposite starting flags tell a set flag from an untouched one.
        String first = c.Path;
        bool a = false, b = true;
        Por::Title token = Por::Util::SplitLastPathToken(first, &a);
        String second = c.Path;
        Por::Util::SplitLastPathToken(second, &b);
        // A call that sets the flag leaves a and b equal: both true gives 1, both false gives 0.
        // Only an untouched pair still holds the starting values false and true, which gives -1.
        const int flag = (a == false && b == true) ? -1 : static_cast<int>(a);
        EXPECT_STREQ(token.GetText(), c.Token);
        EXPECT_EQ(first, String(c.Rest));
        EXPECT_EQ(flag, c.Flag);
        // The flag argument may be left out, and the token must not depend on it.
        String third = c.Path;
        EXPECT_STREQ(Por::Util::SplitLastPathToken(third).GetText(), c.Token);
    }
}

TEST(UnitPath, TokenText) {
    // Only '.' and '^' are replaced. The '&' stays as it is, so text that already looks like an
    // escape is not protected.
    EXPECT_EQ(Por::Util::EscapePathToken(u"x.y^z&"), String(u"x&d;y&r;z&"));
    EXPECT_EQ(Por::Util::MakePropertyPathToken(Por::Title("x.y")), String(u".x&d;y"));
    EXPECT_EQ(Por::Util::MakePropertyPathToken(Por::Title("a^b")), String(u".a&r;b"));
    // An empty name still gets its separator.
    EXPECT_EQ(Por::Util::MakePropertyPathToken(Por::Title()), String(u"."));
    EXPECT_EQ(Por::Util::AppendPropertyToPath(u".p", Por::Title("q.r")), String(u".p.q&d;r"));
    String path = u".p";
    // This form changes the string it is given and returns a reference to that same string, so
    // calls can be chained. AppendPropertyToPath above returns its result instead.
    EXPECT_EQ(&Por::Util::AppendPropertyToken(path, Por::Title("s")), &path);
    EXPECT_EQ(path, String(u".p.s"));

    const struct {
        const char16_t* In;
        const char16_t* Out;
    } unescapes[] = {
        {u"x&d;y&r;z", u"x.y^z"},
        {u"&&d;d;", u"&.d;"},  // inserted text is not scanned again
        {u"&d", u"&d"},
        {u"&amp;", u"&amp;"},
    };
    // In "&&d;d;" the first '&' starts no escape and stays, the following "&d;" becomes '.', and
    // the final "d;" is plain text, which gives "&.d;".
    for (const auto& c : unescapes) {
        String text = c.In;
        Por::Util::UnescapePathToken(text);
        EXPECT_EQ(text, String(c.Out));
    }
    EXPECT_TRUE(Por::Util::IsPathSeparatorFirst(u".a"));
    EXPECT_FALSE(Por::Util::IsPathSeparatorFirst(u"^a"));
    EXPECT_FALSE(Por::Util::IsPathSeparatorFirst(u""));
    EXPECT_EQ(Por::Util::PrependPathSeparator(u"a"), String(u".a"));

    // A name written into a path reads back to the same unit.
    UnitPtr tree = Comp("we.i^rd&d;", I32(1));
    // The path written is ".we&d;i&r;rd&d;". Read back, it asks for the name "we.i^rd.", which the
    // tree does not have.
    EXPECT_EQ(Describe(Por::Util::FindUnitAtPath(
                  Por::Util::MakePropertyPathToken(Por::Title("we.i^rd&d;")), tree.get())),
              "-");  // "&d;" in a name is not escaped, so it reads back as '.'
    UnitPtr plain = Comp("we.i^rd", I32(1));
    EXPECT_EQ(Describe(Por::Util::FindUnitAtPath(
                  Por::Util::MakePropertyPathToken(Por::Title("we.i^rd")), plain.get())),
              "1");
    // The breadth-first search writes its paths the same way.
    auto match = Por::MakeProcessor<const Por::View::Unit>(
        [](const Por::View::Unit& unit) { return !Por::Util::IsComposite(unit); });
    // The root is a composite and is turned down by the predicate, so the search goes on to its
    // one property, whose name comes out escaped.
    EXPECT_EQ(Por::FindPathBreadthFirst(*plain, match), String(u".we&d;i&r;rd"));
}

TEST(UnitPath, EnumerateTraitPaths) {
    // {Id ^PrimaryKey, Items: [1, 2 ^PrimaryKey], "a.b": {c ^PrimaryKey},
    //  Other ^Meta = (5 ^PrimaryKey)}
    UnitPtr tree = Comp("Id", WithTrait(I32(1), "PrimaryKey", Nil()),                  //
                        "Items", Arr(I32(1), WithTrait(I32(2), "PrimaryKey", Nil())),  //
                        "a.b", Comp("c", WithTrait(I32(3), "PrimaryKey", Nil())),      //
                        "Other", WithTrait(I32(4), "Meta", WithTrait(I32(5), "PrimaryKey", Nil())));
    tree = WithTrait(std::move(tree), "PrimaryKey", Nil());  // the root itself is never tested

    std::vector<String> paths;
    // With false as the last argument traits are not searched themselves, so the 5 below Other's
    // Meta trait does not appear.
    Por::Util::CollectTraitPaths(*tree, Por::Title("PrimaryKey"), paths, false);
    EXPECT_EQ(paths, (std::vector<String>{u".Id", u".Items.1", u".a&d;b.c"}));

    paths.clear();
    Por::Util::CollectTraitPaths(*tree, Por::Title("PrimaryKey"), paths, true);
    // The order follows the names, not the order of building: "Other" comes before "a.b" because
    // capitals sort before small letters.
    EXPECT_EQ(paths, (std::vector<String>{u".Id", u".Items.1", u".Other^Meta", u".a&d;b.c"}));
    // The reported paths are already escaped and can go straight into FindUnitAtPath: ".a&d;b.c"
    // leads to c inside "a.b".
    for (const String& path : paths)
        EXPECT_TRUE(Por::Util::HasTrait(*Por::Util::FindUnitAtPath(path, tree.get()),
                                        Por::Title("PrimaryKey")))
            << Narrow(path);

    struct StopAtFirst final : Por::Util::PathConsumer {
        bool OnPath(const String& path) override {
            Seen.push_back(path);
            // Returning true ends the enumeration, so the later matches never reach the consumer.
            return true;
        }
        std::vector<String> Seen;
    } stop;
    Por::Util::EnumerateTraitPaths(*tree, Por::Title("PrimaryKey"), stop, true);
    EXPECT_EQ(stop.Seen, (std::vector<String>{u".Id"}));

    // A stop deep inside an array ends the enumeration at every level.
    struct StopAtSecond final : Por::Util::PathConsumer {
        bool OnPath(const String& path) override {
            Seen.push_back(path);
            // True at the second path only. If the enumeration went on regardless, a third entry
            // would appear in Seen and the comparison would fail.
            return Seen.size() == 2;
        }
        std::vector<String> Seen;
    } second;
    Por::Util::EnumerateTraitPaths(*tree, Por::Title("PrimaryKey"), second, true);
    EXPECT_EQ(second.Seen, (std::vector<String>{u".Id", u".Items.1"}));

    // Element indexes restart at 0 in every array.
    UnitPtr nested =
        Arr(Arr(I32(0), WithTrait(I32(1), "K", Nil())), Arr(WithTrait(I32(2), "K", Nil())));
    paths.clear();
    Por::Util::CollectTraitPaths(*nested, Por::Title("K"), paths, false);
    // The first inner array has two elements. An index counted on from there would turn the last
    // path into ".1.2".
    EXPECT_EQ(paths, (std::vector<String>{u".0.1", u".1.0"}));
}

TEST(UnitPath, UnitLocation) {
    Por::Util::UnitLocation location;
    EXPECT_TRUE(location.IsEmpty());
    // An empty location has no unit to refer to, so GetUnit raises instead of returning a
    // reference to nothing.
    Common::Error e = CatchError([&] { location.GetUnit(); });
    EXPECT_EQ(e.GetCode(), 0x00FA001Eu);
    EXPECT_EQ(e.GetMessage(), String(u"POR unit empty."));
    EXPECT_STREQ(e.GetInfo()->Function, "GetUnit");

    UnitPtr unit = I32(3);
    const char16_t text[] = u".a.b.c";
    // The length counts char16_t units and the text continues after it: the first four of ".a.b.c"
    // are ".a.b". The location must not read on to the terminator.
    location.Assign(text, 4, unit.get());
    EXPECT_FALSE(location.IsEmpty());
    EXPECT_EQ(location.GetText(), String(u".a.b"));
    // The location hands back the very unit it was given, not a copy.
    EXPECT_EQ(&location.GetUnit(), unit.get());
}
