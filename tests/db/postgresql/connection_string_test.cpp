#include "db/postgresql/connection_string.h"

#include "db/postgresql/connection.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

namespace {

using CMSDB::PostgreSQL::ConnectionParameters;
using CMSDB::PostgreSQL::MakeConnectionString;

// What libpq itself reads from a connection string: the keywords given a value.
std::map<std::string, std::string> LibpqReads(const Common::String& text) {
    std::map<std::string, std::string> pairs;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(Common::ToUtf8(text).c_str(), &error);
    EXPECT_NE(options, nullptr) << (error ? error : "");
    PQfreemem(error);
    for (PQconninfoOption* option = options; option && option->keyword; ++option)
        if (option->val)
            pairs[option->keyword] = option->val;
    PQconninfoFree(options);
    return pairs;
}

TEST(PgConnectionString, LibpqReadsBackWhatWasWritten) {
    const struct {
        Common::String Host, Database, User, Password;
        Common::String Written;  // empty: not compared
    } cases[] = {
        {u"db1", u"store", u"", u"", u"host=db1 port=5432 dbname=store user=postgres "},
        {u"db1", u"store", u"admin", u"secret",
         u"host=db1 port=5432 dbname=store user=admin password=secret "},
        {u"", u"store", u"admin", u"", u"port=5432 dbname=store user=admin "},
        {u"db1", u"store", u"admin", u"p w'\\d", u"host=db1 port=5432 dbname=store user=admin "
                                                 u"password='p w\\'\\\\d' "},
        {u"db1", u"store", u"admin", u"x host=other", u""},
        {u"db1", u"store", u"admin", u"a=b", u"host=db1 port=5432 dbname=store user=admin "
                                             u"password='a=b' "},
        {u"db1", u"store", u"jürgen", u"\tnew\nline '' \\\\", u""},
        {u"/tmp/socket dir", u"my store", u"a'b", u"=", u""},
    };
    for (const auto& c : cases) {
        const Common::String written =
            c.User.empty() ? MakeConnectionString(c.Host, c.Database)
                           : MakeConnectionString(c.Host, c.Database, c.User, c.Password);
        if (!c.Written.empty()) {
            EXPECT_EQ(written, c.Written);
        }
        std::map<std::string, std::string> expected = {
            {"port", "5432"},
            {"dbname", Common::ToUtf8(c.Database)},
            {"user", c.User.empty() ? "postgres" : Common::ToUtf8(c.User)}};
        if (!c.Host.empty())
            expected["host"] = Common::ToUtf8(c.Host);
        if (!c.Password.empty())
            expected["password"] = Common::ToUtf8(c.Password);
        EXPECT_EQ(LibpqReads(written), expected) << Common::ToUtf8(written);

        // The parser reads the same pairs back.
        std::map<Common::String, Common::String> pairs;
        for (const auto& [keyword, value] : expected)
            pairs[Common::FromUtf8(keyword)] = Common::FromUtf8(value);
        EXPECT_EQ(ConnectionParameters(written).Pairs(), pairs) << Common::ToUtf8(written);
    }
}

TEST(PgConnectionString, ParserKeepsTheFirstOccurrenceAndPlainValues) {
    const ConnectionParameters parameters(
        u"  host=a  host=b port dbname=x=y user='it''s' password='unterminated \\");
    EXPECT_EQ(parameters.Get(u"host"), u"a");
    EXPECT_EQ(parameters.Get(u"port"), u"");
    EXPECT_EQ(parameters.Pairs().count(u"port"), 1u);
    EXPECT_EQ(parameters.Get(u"dbname"), u"x");
    EXPECT_EQ(parameters.Get(u"user"), u"it");
    EXPECT_EQ(parameters.Get(u"password"), u"unterminated \\");
    EXPECT_EQ(parameters.Write(), u"host=a dbname=x user=it password='unterminated \\\\' ");
}

}  // namespace
