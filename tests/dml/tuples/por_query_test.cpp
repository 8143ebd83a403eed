/*
 * Checks the translation of patterns to SQL by its text, bound values and reported paths, without
 * running a statement. Translate wraps the units in a specification, and a recipient supplies
 * predicate ids and keeps the bindings and ordering requests, so these are read after the
 * translation. Fixed cases pin down error chains, variables, sorting and exclusions; a closing
 * test feeds random patterns and looks for values that leaked into the text.
 */
#include "dml/tuples/por_query.h"

#include "db/db_test_util.h"
#include "por_query_cases.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

using namespace TupleQueryTest;
using Dml::SqlDialect;

namespace {

// Keeps the paths in the order they are reported, duplicates included, so the expected lists check
// the order as well.
class PathRecorder final : public Dml::PathConsumer {
public:
    void OnPath(const Common::String& path) override { Paths.push_back(Common::ToUtf8(path)); }
    std::vector<std::string> Paths;
};

// A recipient that knows every path it is asked for, numbering them in order of first request.
class AnsweringRecipient final : public TestRecipient {
public:
    explicit AnsweringRecipient(SqlDialect dialect) : TestRecipient(dialect) {}
    uint32_t LookupPredicate(const std::string& path) const override {
        // The size is taken before the insertion, so the first path asked for gets 100, and a
        // known path keeps its number. The cases below expect 101 for a lone ".Name", which shows
        // that the translation looks up another path before it.
        auto [entry, added] = Known.emplace(path, static_cast<uint32_t>(Known.size() + 100));
        return entry->second;
    }
    // Mutable because looking up a path is a const operation that still has to remember new ones.
    mutable std::map<std::string, uint32_t> Known;
};

// Takes over both units. Null options give an empty unit rather than an empty composite, and
// without a recorder the paths go to a local one that is thrown away.
Common::String Translate(const Dml::SqlQueryRecipient& recipient, UnitPtr pattern,
                         UnitPtr options = nullptr, PathRecorder* paths = nullptr) {
    Dml::ReportSpecification specification(
        Por::ConstUnit(ShareUnit(std::move(pattern))),
        options ? Por::ConstUnit(ShareUnit(std::move(options))) : Por::ConstUnit());
    PathRecorder none;
    return Dml::CreatePorQueryWithPaths(specification, paths ? *paths : none, recipient);
}

std::string Where(const Common::String& sql) {
    const std::string text = Common::ToUtf8(sql);
    const size_t where = text.find(" WHERE ");
    // Cuts after the first " WHERE ", seven characters long. That is the one of the inner query,
    // so the expected texts still contain its closing bracket and the outer join with a second
    // WHERE. A text without a WHERE comes back whole.
    return where == std::string::npos ? text : text.substr(where + 7);
}

TEST(PorQuery, PatternErrorsNameTheItemAndCarryTheCause) {
    struct Case {
        const char* name;
        std::function<UnitPtr()> pattern;
        std::vector<DbTest::ChainRecord> chain;
    };
    const uint32_t illegal = 0x00FC003A;
    // Each chain runs from the outer record, which names the item by its path, to the cause. The
    // path shows how deep the item lies: a trait refused on the value of Name's "Is" is reported
    // on ".Name^Is". An empty list is refused for HasIntersection, although "In" accepts one in
    // the next test.
    const std::vector<Case> cases{
        {"array without array trait", [] { return Comp("Tags", Arr(Str(u"a"))); },
         {{illegal, "DML: Illegal pattern item on '.Tags'."},
          {0x00FC0001, "DML: Array matching is not supported."}}},
        {"prohibited trait", [] { return Comp("Name", Trait(Str(u"x"), "Searchable", Nil())); },
         {{illegal, "DML: Illegal pattern item on '.Name'."},
          {0x00FC0001, "DML: Trait 'Searchable' is prohibited."}}},
        {"prohibited trait deep inside a tolerated one",
         [] { return Comp("Name", Trait(Str(u"x"), "Is", Trait(Str(u"T"), "Bogus", Nil()))); },
         {{illegal, "DML: Illegal pattern item on '.Name^Is'."},
          {0x00FC0001, "DML: Trait 'Bogus' is prohibited."}}},
        {"empty intersection on an array",
         [] { return Comp("Tags", Trait(Arr(), "HasIntersection", Arr())); },
         {{illegal, "DML: Illegal pattern item on '.Tags'."},
          {0x00FC0001, "Empty array for 'HasIntersection' operation"}}},
        {"composite compared",
         [] { return Comp("Name", Trait(Str(u""), "Like", Comp("a", U8(1)))); },
         {{illegal, "DML: Illegal pattern item on '.Name'."},
          {0x00FC0001, "DML: The value is not scalar."}}},
        {"value in array on a scalar",
         [] { return Comp("Name", Trait(Str(u""), "ValueIncludedInArray", Str(u"x"))); },
         {{illegal, "DML: Illegal pattern item on '.Name'."},
          {0x00FA000A,
           "POR: There is a mismatch in object internal structure. Expected object type is "
           "'array', actual object type is 'string'."}}},
        {"a negated value without variables",
         [] { return Comp("Name", Trait(Str(u""), "Not", Comp())); },
         {{illegal, "DML: Illegal pattern item on '.Name'."},
          {0x00FC0014, "DML: Tuple query is invalid."}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This recipient has an id for every path, so a failure comes from the pattern and not
        // from an unknown predicate.
        AnsweringRecipient recipient(SqlDialect::Sqlite);
        const Common::Error error = DbTest::Thrown([&] { Translate(recipient, c.pattern()); });
        // Compares the whole chain, so an extra or lost record fails as well as a wrong text.
        EXPECT_EQ(DbTest::Chain(error), c.chain);
    }

    // The base recipient answers no ids: its own error passes unchanged.
    const Dml::SqlQueryRecipient plain(Dml::TupleStoreNames("").GetV2Names());
    EXPECT_EQ(DbTest::Chain(DbTest::Thrown([&] { Translate(plain, Comp("Name", Str(u"x"))); })),
              (std::vector<DbTest::ChainRecord>{
                  {0x00FC0001, "DML: Method 'SqlQueryRecipient::LookupPredicate' has to be "
                               "implemented."}}));
}

TEST(PorQuery, ItemsVariablesAndPaths) {
    struct Case {
        const char* name;
        SqlDialect dialect;
        std::function<UnitPtr()> pattern;
        std::string where;
        std::vector<std::string> applied;
        std::vector<std::string> paths;
    };
    // SQLite parameters are named, @n for numbers and @s for strings with separate counters, while
    // PostgreSQL uses $1 onwards. A variable first fixes the predicate, then the value type, then
    // the value; an item that only has to exist stops after the predicate. LIKE compares text, so
    // U32(7) is bound as the string '7'. Array items are matched by their item type, 20 or 31, and
    // not by a type of the array.
    const std::vector<Case> cases{
        {"one string property, hashed", SqlDialect::Sqlite,
         [] { return Comp("Name", Str(u"x")); },
         "t1.Predicate=@n0 AND t1.ValueType=@n1 AND t1.Value=@n2) as ti CROSS JOIN NormTuple t "
         "WHERE t.Subject = ti.Subject ",
         {"@n0=101", "@n1=13", "@n2=HASH(x)"},
         {".Name"}},
        {"v1 table: texts and doubled separators", SqlDialect::SqliteV1,
         [] { return Comp("a.b", Trait(Str(u"x"), "Is", Str(u"T")), "Size", I32(5)); },
         "t1.Predicate=@s0 AND t1.ValueType=@n0 AND t1.Value=@s1 AND t1.Subject=t2.Subject AND "
         "t2.Predicate=@s2 AND t2.ValueType=@n1 AND t2.Value=@s3 AND t1.Subject=t3.Subject AND "
         "t3.Predicate=@s4 AND t1.Subject GLOB '" + Dml::RootSubjectGlob() + "'",
         {"@n0=7", "@n1=13", "@s0='.Size'", "@s1='5'", "@s2='.a..b^Is'", "@s3='T'",
          "@s4='.a..b'"},
         {".Size", ".a..b", ".a..b^Is"}},
        {"names with ids use the dictionary form", SqlDialect::Sqlite,
         [] { return Comp("x^y", Trait(Nil(), "Is", Nil())); },
         "t1.Predicate=@n0 AND t1.Subject=t2.Subject AND t2.Predicate=@n1) as ti CROSS JOIN "
         "NormTuple t WHERE t.Subject = ti.Subject ",
         {"@n0=102", "@n1=101"},
         {".x&roof;y", ".x&roof;y^Is"}},
        {"byte array intersection: item type 20", SqlDialect::Sqlite,
         [] { return Comp("Codes", Trait(Arr(), "HasIntersection", Arr(U8(3), U8(4)))); },
         "t1.Predicate=@n0 AND t1.ValueType=@n1 AND t1.Value IN (@n2, @n3)) as ti CROSS JOIN "
         "NormTuple t WHERE t.Subject = ti.Subject ",
         {"@n0=101", "@n1=20", "@n2=3", "@n3=4"},
         {".Codes"}},
        {"like on a string array: item type 31", SqlDialect::Sqlite,
         [] { return Comp("Tags", Trait(Arr(), "Like", U32(7))); },
         "t1.Predicate=@n0 AND t1.ValueType=@n1 AND t1.Value LIKE @s0) as ti CROSS JOIN "
         "NormTuple t WHERE t.Subject = ti.Subject ",
         {"@n0=101", "@n1=31", "@s0='7'"},
         {".Tags"}},
        {"in on a scalar with an empty list", SqlDialect::Sqlite,
         [] { return Comp("Size", Trait(I32(0), "In", Arr())); },
         "t1.Predicate=@n0 AND t1.ValueType=@n1 AND t1.Value IN ()) as ti CROSS JOIN NormTuple "
         "t WHERE t.Subject = ti.Subject ",
         {"@n0=101", "@n1=7"},
         {".Size"}},
        {"a sort key on a matched integer reuses its variable", SqlDialect::PostgreSql,
         [] { return Comp("Size", Trait(I32(0), "Greater", I32(3))); },
         "t1.Predicate=$1 AND t1.ValueType=$2 AND t1.Value>$3 ORDER BY t1.Value DESC) as ti, "
         "NormTuple t WHERE t.Subject = ti.Subject  ORDER BY ti.sorting, t.Subject, t.Predicate "
         "ASC, t.ValueType, t.Value COLLATE \"C\"",
         {"#0=101", "#1=7", "#2='3'"},
         {".Size"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The v1 table is read by the plain recipient: texts, no ids, no hashes.
        AnsweringRecipient answering(c.dialect);
        // Created anew for each case, like the answering one, so that no bindings carry over.
        const Dml::SqlQueryRecipient v1(Dml::TupleStoreNames("").GetV1Names());
        const Dml::SqlQueryRecipient& recipient =
            c.dialect == SqlDialect::SqliteV1 ? v1 : answering;
        PathRecorder paths;
        // The case's name decides whether it gets a sort key, so renaming that case would silently
        // drop its options.
        UnitPtr options = std::string(c.name).find("sort key") != std::string::npos
                              ? Sorting("Size", I32(0), true)
                              : nullptr;
        // Has to come before Applied and the path check, because the translation is what fills the
        // recipient and the recorder.
        const Common::String sql = Translate(recipient, c.pattern(), std::move(options), &paths);
        EXPECT_EQ(Where(sql), c.where);
        // The hash is computed by the recipient rather than written into the table. Only a line
        // that reads exactly "@n2=HASH(x)" is replaced.
        std::vector<std::string> expected = c.applied;
        for (std::string& line : expected)
            if (line == "@n2=HASH(x)")
                line = "@n2=" + Text(recipient.HashStringValue(u"x"));
        EXPECT_EQ(Applied(recipient), expected);
        EXPECT_EQ(paths.Paths, c.paths);
    }
}

TEST(PorQuery, OrderingRequestsSortingAndExcludedObjects) {
    AnsweringRecipient recipient(SqlDialect::Sqlite);
    // Ordering is requested whenever an ordering trait constrained the item, whatever trait the
    // item carries after it.
    Translate(recipient, Comp("Size", Trait(Trait(I32(0), "Greater", I32(1)), "Is", Str(u"T")),
                              "Tags", Trait(Arr(), "Like", Str(u"a%"))));
    EXPECT_EQ(recipient.OrderingRequests,
              (std::vector<std::pair<uint32_t, std::string>>{{7, ".Size"}, {31, ".Tags"}}));

    // A string sort key always gets a variable of its own; a refused one is dropped.
    AnsweringRecipient sorted(SqlDialect::Sqlite);
    // The match on Name compares a hash, and hashes do not follow the order of the texts. The key
    // therefore joins StringTuple as a second variable, t2, and sorts by that.
    const std::string withKey =
        Common::ToUtf8(Translate(sorted, Comp("Name", Str(u"x")),
                                 Sorting("Name", Str(u""), false)));
    EXPECT_NE(withKey.find("StringTuple t2"), std::string::npos) << withKey;
    EXPECT_NE(withKey.find("ORDER BY t2.Value"), std::string::npos) << withKey;
    AnsweringRecipient refusing(SqlDialect::Sqlite);
    // Makes the recipient refuse the sort key; the query is still translated, just without an
    // ORDER BY.
    refusing.Unsortable = true;
    EXPECT_EQ(Common::ToUtf8(Translate(refusing, Comp("Name", Str(u"x")),
                                       Sorting("Name", Str(u""), false)))
                  .find("ORDER BY"),
              std::string::npos);
    // A key on a name holding "." or "^" names the predicate its pattern item names.
    AnsweringRecipient dotted(SqlDialect::Sqlite);
    // An integer is stored as itself, so the variable that matches it can also sort. The key's
    // name goes through the same spelling, ".a&dot;b", or the two would not be recognised as one
    // predicate.
    const std::string dottedSql = Common::ToUtf8(
        Translate(dotted, Comp("a.b", I32(1)), Sorting("a.b", I32(0), false)));
    EXPECT_EQ(dotted.OrderingRequests,
              (std::vector<std::pair<uint32_t, std::string>>{{7, ".a&dot;b"}}));
    EXPECT_EQ(dottedSql.find(" t2"), std::string::npos) << "the item's variable is reused";
    // In SQLite a negative LIMIT means no limit, so the clause leaves the result complete.
    EXPECT_NE(dottedSql.find("ORDER BY t1.Value LIMIT -1"), std::string::npos) << dottedSql;
    // A sort key alone makes the query; without pattern variables and keys the text is empty.
    AnsweringRecipient keyOnly(SqlDialect::Sqlite);
    // An empty composite gives no variables, so the sort key has to supply the only one.
    EXPECT_NE(Translate(keyOnly, Comp(), Sorting("DmlTimeStamp", U64(0), false)), u"");
    AnsweringRecipient nothing(SqlDialect::Sqlite);
    // The root holds nothing but a negation, which leaves no variable to select from. The three
    // values bound are the predicate, the type and the hash of "x".
    EXPECT_EQ(Translate(nothing, Trait(Comp(), "Not", Comp("Name", Str(u"x")))), u"");
    EXPECT_TRUE(Applied(nothing).size() == 3) << "the sub-query still bound its values";

    // Excluded objects: ids of known subjects only; v1 subjects as root subject texts.
    TestRecipient ids(SqlDialect::Sqlite);
    // Only this path and two subjects are known here, so the id of every other object is open to
    // being left out.
    ids.Predicates[".Name"] = 7;
    ids.Subjects[ObjectGuid(2)] = 12;
    ids.Subjects[ObjectGuid(1)] = 11;
    // Object 1 is listed twice and -1 stands for an object without an id.
    QueryCase exclude{"", [] { return Comp("Name", Str(u"x")); }, {}, {1, 2, -1, 1}, {}};
    // The item itself uses @n0 to @n2, so the exclusions start at @n3. They are just 11 and 12:
    // the duplicate has collapsed and the unknown object is dropped.
    EXPECT_NE(Where(Dml::CreatePorQuery(MakeSpecification(exclude), ids))
                  .find("t1.Subject NOT IN (@n3, @n4)"),
              std::string::npos);
    EXPECT_EQ(Applied(ids).back(), "@n4=12");
    const Dml::SqlQueryRecipient v1(Dml::TupleStoreNames("").GetV1Names());
    // A v1 subject is made from the GUID without a lookup, so the unknown object stays in the list
    // and three strings follow @s0 and @s1.
    EXPECT_NE(Where(Dml::CreatePorQuery(MakeSpecification(exclude), v1))
                  .find("t1.Subject NOT IN (@s2, @s3, @s4)"),
              std::string::npos);
    EXPECT_EQ(Applied(v1).back(), "@s4='" + Dml::MakeRootSubject(ObjectGuid(99)) + "'");
}

// Patterns and options as another process might send them: random trees of names, kinds and
// traits. The translation answers SQL or a Common::Error, and never writes a value into the text.
TEST(PorQuery, RandomPatternsGiveSqlOrCommonErrorsAndNoValueInTheText) {
    // A fixed seed makes a failing round come back when the same build runs again.
    std::mt19937 random(20261212);
    // Mixes comparison, list and structural traits with a prohibited one, so both outcomes occur.
    // "From" and "To" are also property names below, which lets a random composite now and then
    // fit "Between".
    const std::vector<const char*> traitNames{
        "AnyValue", "EqualValue", "Less", "LessEqual", "Greater", "GreaterEqual", "Between", "In",
        "ValueIn", "HasIntersection", "ValueIncludedInArray", "Like", "InsensitiveLike",
        "DirectRelative", "DirectParents", "Is", "Not", "Source", "PrimaryKey", "ForeignKey",
        "Searchable", "From", "To"};
    const std::vector<const char*> names{"Name", "a.b", "x^y", "From", "To", "\xc3\xbc", "Tags"};
    // Never reset, so every string in the whole run has a marker of its own.
    int counter = 0;
    // Every string value is a marker that must never reach the SQL text.
    std::function<UnitPtr(int)> unit = [&](int depth) -> UnitPtr {
        UnitPtr made;
        // Below depth 3 only the eight scalar choices remain, which ends the recursion. Composites
        // are picked by two of the eleven numbers above that, through the default branch.
        switch (random() % (depth > 3 ? 8 : 11)) {
        case 0: made = Nil(); break;
        case 1: made = I32(static_cast<int32_t>(random() % 2000) - 1000); break;
        case 2: made = U8(static_cast<uint8_t>(random())); break;
        case 3: made = Dbl(0.25 * (random() % 100)); break;
        case 4: made = Bool(random() % 2); break;
        case 5:
        // The quotes and the percent sign after the number are characters that would matter if the
        // value were written into the SQL instead of bound. Two case labels make strings twice as
        // likely as the other scalars.
        case 6: made = Utf8(("zq" + std::to_string(counter++) + "'\"%").c_str()); break;
        case 7: made = GuidOf(GuidValue(static_cast<int>(random() % 8))); break;
        case 8:
            made = Arr();
            for (int i = random() % 3; i > 0; --i)
                ArrayOf(*made).PushBack(unit(depth + 1));
            break;
        default:
            made = Comp();
            for (int i = random() % 3; i > 0; --i)
                CompositeOf(*made).Set(Factory().CreateProperty(
                    Por::Title(std::string(names[random() % names.size()])), unit(depth + 1)));
        }
        // At most two traits, and none once the depth exceeds 3, since a remainder by 1 is 0.
        // Their values start two levels deeper, so trait chains end sooner than nested items.
        for (int i = random() % (depth > 3 ? 1 : 3); i > 0; --i)
            made = Trait(std::move(made), traitNames[random() % traitNames.size()],
                         unit(depth + 2));
        return made;
    };
    // Counts rounds by error code, with 0 for a translation that succeeded.
    std::map<uint32_t, int> outcomes;
    for (int round = 0; round < 1500; ++round) {
        // Markers from this number up to the counter belong to the present round, so the search
        // below can skip the older ones.
        const int first = counter;
        UnitPtr pattern = unit(0);
        UnitPtr options = Comp();
        auto set = [&](Por::Title name, UnitPtr value) {
            CompositeOf(*options).Set(Factory().CreateProperty(std::move(name), std::move(value)));
        };
        // When a limit is set, about one in four is a signed integer instead of the unsigned kind
        // used elsewhere; the others range from 0 to 4.
        if (random() % 2)  // now and then of the wrong kind
            set(Por::Title("LimitOptions"), random() % 4 ? U32(random() % 5) : I32(1));
        // A random unit rarely has the array-of-composites shape that Sorting builds, so the
        // options are tried with malformed keys too.
        if (random() % 2)
            set(Por::Title("SortingOptions"), unit(2));
        if (random() % 4 == 0)
            set(Por::Title("Counter"), Comp());
        const auto dialect = static_cast<SqlDialect>(random() % 4);
        AnsweringRecipient recipient(dialect);
        Common::String sql;
        // Only Common::Error is an accepted failure; an exception of another type leaves the test
        // body and fails the test.
        try {
            sql = Translate(recipient, std::move(pattern), std::move(options));
            // Reached only if nothing was thrown, and an empty text counts as a success as well.
            ++outcomes[0];
        } catch (const Common::Error& error) {
            ++outcomes[error.GetCode()];
            continue;
        }
        const std::string text = Common::ToUtf8(sql);
        // The apostrophe is part of the search, so "zq1" is not found inside "zq12'". A value
        // inlined with its apostrophe doubled would still be caught, because "zq1''" contains
        // "zq1'".
        for (int marker = first; marker < counter; ++marker)
            ASSERT_EQ(text.find("zq" + std::to_string(marker) + "'"), std::string::npos) << text;
    }
    // Lower bounds for both outcomes: without them a generator that produced almost nothing but
    // errors, or no illegal items, would pass without testing much.
    EXPECT_GT(outcomes[0], 100);
    EXPECT_GT(outcomes[0x00FC003A], 100);
}

}  // namespace
