/*
 * Checks that the two raw query patterns are told apart by the name of their property and that
 * their text is read back. Then it pins the failures of reading a general query: both bad patterns
 * give the same outer error at the same path, and only the code of the sub-error tells them apart.
 */
#include "dml/api/raw_sql_query.h"

#include "relational_fixture.h"

#include <gtest/gtest.h>

namespace {

std::shared_ptr<const Por::View::Unit> Share(PorTest::UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

TEST(RawSqlQuery, RecognisedAndRead) {
    namespace D = Dml::Relational::Detail;
    auto object = Share(PorTest::Comp("__SQL_OBJECT_QUERY__", PorTest::Str(u"SELECT * FROM $table$"),
                                      "Name", PorTest::Str(u"x")));
    EXPECT_TRUE(D::IsObjectSqlQuery(object));
    EXPECT_FALSE(D::IsGeneralSqlQuery(object));
    EXPECT_EQ(D::GetObjectSqlQuery(object), u"SELECT * FROM $table$");

    auto general = Share(PorTest::Comp("__SQL_GENERAL_QUERY__", PorTest::Str(u"SELECT 1")));
    EXPECT_TRUE(D::IsGeneralSqlQuery(general));
    EXPECT_FALSE(D::IsObjectSqlQuery(general));
    EXPECT_EQ(D::GetGeneralSqlQuery(general), u"SELECT 1");

    EXPECT_FALSE(D::IsGeneralSqlQuery(nullptr));
    // A plain string that merely spells the property name is no query; the name has to be a
    // property of the unit.
    EXPECT_FALSE(D::IsObjectSqlQuery(Share(PorTest::Str(u"__SQL_OBJECT_QUERY__"))));

    struct Case {
        std::shared_ptr<const Por::View::Unit> pattern;
        uint32_t cause;
    };
    const Case cases[] = {
        {Share(PorTest::Comp("__SQL_GENERAL_QUERY__", PorTest::U32(1))), 0x00FA000A},
        {object, 0x00FA0001},
    };
    for (const Case& c : cases) {
        try {
            D::GetGeneralSqlQuery(c.pattern);
            // A normal return would skip the catch block and all its checks, so it must fail here.
            ADD_FAILURE() << "no error";
        } catch (const Common::Error& error) {
            EXPECT_EQ(RelationalTest::Describe(error),
                      "0x00FA0018 Failed to convert unit at '.__SQL_GENERAL_QUERY__'");
            EXPECT_EQ(error.GetSubError().GetCode(), c.cause);
        }
    }
}

}  // namespace
