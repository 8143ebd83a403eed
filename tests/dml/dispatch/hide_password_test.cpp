// Dml::HidePassword against the connection-string grammar: every parameter named by a secret
// keyword goes, whatever its quoting, a secret in a location is masked, and everything else
// stays as written.
#include "dml/api/connection_string_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Each case compares the whole resulting string, so a lost separator or a changed neighbour fails
// as surely as a password left behind.
TEST(HidePasswordTest, RemovesEveryPasswordParameterAndKeepsTheRest) {
    struct Case {
        const char* Name;
        std::u16string Text;
        std::u16string Expected;
    };
    // The cases expect one of three results. A secret parameter disappears with its '#':
    // "#password={a#b}#user=u" becomes "#user=u". A secret inside a server location or another
    // parameter's value keeps its name and gets "***" as value. Everything else is untouched, such
    // as "xpassword", whose name merely ends like a keyword, or a file path containing
    // "password=". An unclosed brace runs to the end of the string, so the "#host=h" behind it
    // goes too. A dbname value that had to be masked comes back in braces.
    const std::vector<Case> cases = {
        {"no password", u"sqlite-v2:///d/x.db3#home=/d", u"sqlite-v2:///d/x.db3#home=/d"},
        {"braced password holding # then another parameter",
         u"postgresql://dml#password={a#b}#user=u", u"postgresql://dml#user=u"},
        {"trailing unbraced password", u"postgresql://dml#user=u#password=secret",
         u"postgresql://dml#user=u"},
        {"unbraced password then a braced parameter",
         u"postgresql://dml#password=secret#path_to_script={/a#b.sql}",
         u"postgresql://dml#path_to_script={/a#b.sql}"},
        {"user, password, flag", u"postgresql://dml#user=u#password=p#secure=1",
         u"postgresql://dml#user=u#secure=1"},
        {"two passwords", u"postgresql://dml#password=a#host=h#password={b#c}",
         u"postgresql://dml#host=h"},
        {"password= inside another value", u"postgresql://dml#note={my password=x}#password=s",
         u"postgresql://dml#note={my password=***}"},
        {"password= after another name", u"postgresql://dml#xpassword=1#password=s",
         u"postgresql://dml#xpassword=1"},
        {"password without value", u"postgresql://dml#password#user=u", u"postgresql://dml#user=u"},
        {"only a password", u"postgresql://dml#password=s", u"postgresql://dml"},
        {"unclosed brace swallows the rest", u"postgresql://dml#user=u#password={s#host=h",
         u"postgresql://dml#user=u"},
        // A server's location in libpq's own forms.
        {"URI user part", u"postgresql://u:secret@h:5432/db#user=x",
         u"postgresql://u:***@h:5432/db#user=x"},
        {"URI user part holding '@' and '/'", u"postgresql://u:s@c/r@h/db",
         u"postgresql://u:***@h/db"},
        {"URI after the store's word", u"rel-postgres://postgresql://u:s@h/db",
         u"rel-postgres://postgresql://u:***@h/db"},
        {"URI user part of a store's location", u"postgresql://u:s@h/db",
         u"postgresql://u:***@h/db"},
        {"URI query", u"postgresql://h/db?user=u&password=s&sslmode=require",
         u"postgresql://h/db?user=u&password=***&sslmode=require"},
        {"URI query with an escaped name", u"postgresql://h/db?pass%77ord=s&sslpass%77ord=t",
         u"postgresql://h/db?pass%77ord=***&sslpass%77ord=***"},
        {"key=value pairs", u"postgresql://host=h password = 'a b\\' c' sslpassword=t user=u",
         u"postgresql://host=h password = *** sslpassword=*** user=u"},
        {"a dbname parameter in libpq's forms", u"postgresql://d#dbname=host=h password=s#user=u",
         u"postgresql://d#dbname={host=h password=***}#user=u"},
        {"a braced dbname holding '#'", u"postgresql://d#dbname={host=h password='a#b'}#user=u",
         u"postgresql://d#dbname={host=h password=***}#user=u"},
        // The keyword as users write it in a configuration or a string.
        {"keyword in another case", u"postgresql://d#Password=s#user=u", u"postgresql://d#user=u"},
        {"keyword with a blank", u"postgresql://d#password =s#user=u", u"postgresql://d#user=u"},
        {"keywords users write", u"postgresql://d#pass=s#PASSWD={t}#user=u",
         u"postgresql://d#user=u"},
        {"a file's location keeps '@', ':' and '='", u"sqlite-v2:///d/a:b@c=password=x.db3",
         u"sqlite-v2:///d/a:b@c=password=x.db3"},
        // libpq's own forms given without a store's word.
        {"bare key=value pairs", u"host=h password='a b' dbname=d#user=u",
         u"host=h password=*** dbname=d#user=u"},
        {"libpq's own URI word", u"postgres://u:secret@h/db?sslpassword=t",
         u"postgres://u:***@h/db?sslpassword=***"},
        {"a bare file name keeps '@', ':' and words with '='", u"/d/a:b@c run=1 xpassword=2.db3",
         u"/d/a:b@c run=1 xpassword=2.db3"},
    };
    // The case name goes into the failure message, as the strings alone look much alike.
    for (const Case& c : cases)
        EXPECT_EQ(Dml::HidePassword(c.Text), c.Expected) << c.Name;
}

// Random strings of the grammar: password values, under each name a secret is written with, are
// drawn from letters that nothing else uses, so any survivor shows; the other parameters come
// out exactly as the parser read them.
TEST(HidePasswordTest, RandomStringsKeepNoPasswordValue) {
    // The fixed seed makes each run draw the same strings, so a failure can be repeated.
    std::mt19937 random(20261212);
    // Draws count characters with repetition. A count of 0 gives an empty text, and the alphabet
    // must not be empty because its size is the divisor.
    auto pick = [&random](const std::u16string& alphabet, size_t count) {
        std::u16string text;
        for (size_t i = 0; i < count; ++i)
            text += alphabet[random() % alphabet.size()];
        return text;
    };
    // The name "passfile" begins with the keyword "pass" but is no secret, so matching by prefix
    // would wrongly remove it.
    const std::vector<std::u16string> otherNames = {u"user", u"host", u"port", u"note",
                                                    u"passfile"};
    // Another case and a trailing blank are included because such spellings have to be recognised
    // as well.
    const std::vector<std::u16string> secretNames = {u"password", u"Password", u"password ",
                                                     u"pass", u"sslpassword"};
    for (int round = 0; round < 3000; ++round) {
        std::u16string text = u"postgresql://dml";
        // Between 0 and 5 parameters, so strings with nothing to hide occur too.
        const size_t count = random() % 6;
        for (size_t i = 0; i < count; ++i) {
            const bool password = random() % 2 == 0;
            const std::u16string name = password ? secretNames[random() % secretNames.size()]
                                                 : otherNames[random() % otherNames.size()];
            const bool braced = random() % 3 == 0;
            // A '#' is drawn only for braced values, since it would end an unbraced one. The '='
            // may appear in both, so a name ends at the first '=' and later ones belong to the
            // value.
            std::u16string value = password ? pick(braced ? u"PQRS#=" : u"PQRS=", random() % 6)
                                            : pick(braced ? u"abc12#=" : u"abc12=", random() % 6);
            if (braced)
                value = u"{" + value + u"}";
            // About one parameter in eight is a bare name without '=', and its drawn value is
            // dropped.
            text += u"#" + name + (random() % 8 == 0 ? std::u16string() : u"=" + value);
        }
        const std::u16string hidden = Dml::HidePassword(text);
        // Copying each char16_t into a char is enough here, because the strings are built from
        // ASCII characters alone.
        SCOPED_TRACE(std::string(text.begin(), text.end()));
        // The capital P also occurs in the name "Password", so the check demands that the name
        // goes along with the value.
        EXPECT_EQ(hidden.find_first_of(u"PQRS"), std::u16string::npos);
        Dml::ConnectionParameters expected;
        // The expectation comes from the parser's reading of the original string, less the entries
        // whose name is in the secret list. An entry without '=' is compared whole, because find
        // returns npos and substr then takes everything.
        for (const std::u16string& entry : Dml::ConnectionStringParser::Parse(text).Parameters)
            if (std::find(secretNames.begin(), secretNames.end(),
                          entry.substr(0, entry.find(u'='))) == secretNames.end())
                expected.insert(entry);
        // The hidden string is parsed again, so what counts is that the remaining parameters read
        // the same as before.
        EXPECT_EQ(Dml::ConnectionStringParser::Parse(hidden).Parameters, expected);
    }
}

}  // namespace
