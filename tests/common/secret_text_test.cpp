// Common::HideSecrets against each form a secret takes in a connection string or a statement:
// every secret's value is masked, everything else stays as written.
#include "common/secret_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each row gives a text and its exact masked form. The mask is three asterisks whatever the
// value's length, so it does not tell how long the secret was. It replaces the value together with
// the value's own quotes or braces, while the keyword, the blanks around '=' and the quotes of a
// surrounding SQL literal stay.
TEST(SecretTextTest, EachFormOfASecretIsMaskedAndTheRestKept) {
    // The nested rows turn on where a value ends. In 'password=''a\''b c'' x=1' the doubled quotes
    // are libpq's single quotes as written inside an SQL literal, and \'' is an escaped quote
    // within the value, so the value runs up to the '' before x=1. In 'password=ab''cd x=1' the
    // value is unquoted: the doubled quote belongs to it, and the blank ends it. Stopping at the
    // first quote would leave "cd" readable.
    const struct {
        const char* Name;
        // Backslashes are doubled once more by C++. The \\\\\\' in the escape-string row is \\\'
        // in the statement, which SQL reads as \' and libpq as a quote inside the value. In the
        // URI rows %77 is an encoded "w", so pass%77ord counts as password, yet the output keeps
        // the spelling as written.
        const char* Text;
        // Where this equals Text, the row guards against masking too much: a longer word such as
        // xpassword, a keyword with no value, or a column followed by IS. The unclosed brace goes
        // the other way: no end of the value can be found, so host=h is hidden as well.
        const char* Shown;
    } cases[] = {
        // libpq's key=value pairs.
        {"plain pair", "host=h password=secret dbname=d", "host=h password=*** dbname=d"},
        {"blanks around '=' and the keyword in capitals", "PASSWORD = secret user=u",
         "PASSWORD = *** user=u"},
        {"quoted with an escaped quote and a blank", "password='a\\' b' user=u",
         "password=*** user=u"},
        {"TLS key's password", "sslpassword=k password=p", "sslpassword=*** password=***"},
        {"keyword as users write it", "Pass=one passwd=two", "Pass=*** passwd=***"},
        {"a longer word is no keyword", "xpassword=1 password_changed = true",
         "xpassword=1 password_changed = true"},
        {"pair at the end without a value", "user=u password=", "user=u password="},
        // The same inside an SQL literal, quotes doubled.
        {"in a literal", "SELECT dblink_exec('host=h password=secret', 'DELETE FROM s')",
         "SELECT dblink_exec('host=h password=***', 'DELETE FROM s')"},
        {"quoted in a literal", "SELECT dblink('dbname=d PASSWORD = ''a b'' user=u', 'SELECT 1')",
         "SELECT dblink('dbname=d PASSWORD = *** user=u', 'SELECT 1')"},
        {"quoted in a literal with an escaped quote", "SELECT f('password=''a\\''b c'' x=1')",
         "SELECT f('password=*** x=1')"},
        {"unquoted in a literal holding a doubled quote", "SELECT f('password=ab''cd x=1')",
         "SELECT f('password=*** x=1')"},
        // Dollar-quoted bodies hold libpq's own quotes.
        {"in a dollar-quoted body",
         "DO $$BEGIN PERFORM dblink_connect('c', 'password=''s1'''); END$$",
         "DO $$BEGIN PERFORM dblink_connect('c', 'password=***'); END$$"},
        {"libpq quotes in a tagged body", "DO $f$ x := 'password=''s 2'''; $f$",
         "DO $f$ x := 'password=***'; $f$"},
        {"single quotes in a dollar-quoted literal", "SELECT $$password='s 3' host=h$$",
         "SELECT $$password=*** host=h$$"},
        // SQL's own form.
        {"role password", "CREATE ROLE r LOGIN PASSWORD 'it''s'", "CREATE ROLE r LOGIN PASSWORD ***"},
        {"escaped literal", "ALTER ROLE r PASSWORD E'a\\'b' VALID UNTIL 'x'",
         "ALTER ROLE r PASSWORD *** VALID UNTIL 'x'"},
        {"dollar-quoted password", "ALTER ROLE r PASSWORD $p$x y$p$;", "ALTER ROLE r PASSWORD ***;"},
        {"user mapping's option",
         "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password 'secret')",
         "CREATE USER MAPPING FOR u SERVER s OPTIONS (user 'u', password ***)"},
        {"no literal after the keyword", "COMMENT ON COLUMN t.password IS 'x'",
         "COMMENT ON COLUMN t.password IS 'x'"},
        // SQL's own form inside a literal, quotes doubled.
        {"SQL's form in a literal",
         "DO $$ BEGIN PERFORM 'CREATE ROLE x PASSWORD ''Pw67secret'''; END $$",
         "DO $$ BEGIN PERFORM 'CREATE ROLE x PASSWORD ***'; END $$"},
        {"SQL's form in a literal holding a quote",
         "SELECT 'ALTER ROLE x PASSWORD ''Pw104''''x'''",
         "SELECT 'ALTER ROLE x PASSWORD ***'"},
        // libpq's quotes inside an escape string are "\'".
        {"pair quoted in an escape string", "SELECT E'password=\\'Pw68secret\\''",
         "SELECT E'password=***'"},
        {"pair quoted in an escape string with libpq's escape",
         "SELECT E'password=\\'Pw6\\\\\\'8s\\' host=h'", "SELECT E'password=*** host=h'"},
        // URIs.
        {"URI user part", "postgresql://u:secret@h:5432/d", "postgresql://u:***@h:5432/d"},
        {"URI user part holding '@' and '/'", "postgresql://u:s@c/r@h/db",
         "postgresql://u:***@h/db"},
        {"URI without a password", "SELECT dblink('postgresql://u@h:5432/d', 'SELECT 1')",
         "SELECT dblink('postgresql://u@h:5432/d', 'SELECT 1')"},
        {"URI in a literal, a literal after it", "SELECT dblink('postgres://u:p@h/d', 'a@b')",
         "SELECT dblink('postgres://u:***@h/d', 'a@b')"},
        {"URI after another word", "rel-postgres://postgresql://u:s@h/db",
         "rel-postgres://postgresql://u:***@h/db"},
        {"URI query", "postgresql://h/db?user=u&password=s&sslmode=require",
         "postgresql://h/db?user=u&password=***&sslmode=require"},
        {"URI query with an escaped name", "postgresql://h/db?pass%77ord=s&sslpass%77ord=t",
         "postgresql://h/db?pass%77ord=***&sslpass%77ord=***"},
        // A DML connection string's parameters.
        {"braced parameter holding '#'", "postgresql://d#password={a#b}#user=u",
         "postgresql://d#password=***#user=u"},
        {"parameter in any case or with a blank", "x#Password=s1#password =s2#pass=s3",
         "x#Password=***#password =***#pass=***"},
        {"unclosed brace hides the rest", "d#password={s#host=h", "d#password=***"},
        {"nothing secret", "SELECT 1", "SELECT 1"},
    };
    for (const auto& c : cases) {
        // The explicit view types pick the overload. Both must agree on every row, so a rule
        // changed for one form has to hold for the other.
        EXPECT_EQ(Common::HideSecrets(std::string_view(c.Text)), c.Shown) << c.Name;
        // The UTF-16 form reads the same.
        EXPECT_EQ(Common::HideSecrets(std::u16string_view(Common::FromUtf8(c.Text))),
                  Common::FromUtf8(c.Shown))
            << c.Name;
    }
}

// A statement's bare word after SQL's PASSWORD is a secret (the server refuses it and quotes it
// back); a server's message about the statement hides every value the statement's secrets had.
TEST(SecretTextTest, AStatementsSecretsAreHiddenInItAndInTheServersMessage) {
    // A message often repeats a value without any keyword beside it, as in "could not use Pw166",
    // so nothing in the message itself marks the secret. HideSecretsOf therefore needs the
    // statement too, to learn which values to look for.
    const struct {
        const char* Name;
        const char* Statement;
        const char* Shown;
        const char* Message;       // the server's about the statement
        // The literal row expects two masks: the value is hidden both as the statement spells it,
        // 'Pw1''65' with its quotes, and as it reads once unquoted, Pw1'65. The rows without a
        // secret expect the message back unchanged.
        const char* MessageShown;
    } cases[] = {
        {"bare word", "CREATE ROLE x PASSWORD Pw164secret;", "CREATE ROLE x PASSWORD ***;",
         "syntax error at or near \"Pw164secret\"", "syntax error at or near \"***\""},
        {"literal", "ALTER ROLE x PASSWORD 'Pw1''65'", "ALTER ROLE x PASSWORD ***",
         "role \"x\" does not exist; 'Pw1''65' Pw1'65", "role \"x\" does not exist; *** ***"},
        {"pair in a literal", "SELECT dblink('password=Pw166 host=h', 'x')",
         "SELECT dblink('password=*** host=h', 'x')", "could not use Pw166", "could not use ***"},
        {"NULL and a column are no secret", "ALTER ROLE x PASSWORD NULL; SELECT password FROM t",
         "ALTER ROLE x PASSWORD NULL; SELECT password FROM t",
         "relation \"t\" does not exist", "relation \"t\" does not exist"},
        {"a qualified column", "SELECT t.password x FROM t", "SELECT t.password x FROM t",
         "column t.password does not exist", "column t.password does not exist"},
    };
    for (const auto& c : cases) {
        // A bare word is masked only where it stands as a role's password: Pw164secret is hidden,
        // while NULL, the FROM after a password column and the x after t.password are kept.
        EXPECT_EQ(Common::HideStatementSecrets(c.Statement), c.Shown) << c.Name;
        EXPECT_EQ(Common::HideSecretsOf(c.Message, c.Statement), c.MessageShown) << c.Name;
    }
}

TEST(SecretTextTest, SecretKeywordsInAnyCaseAndWithBlanks) {
    // Case and surrounding blanks do not matter, so " password " counts.
    for (const char* word : {"password", "Password", "PASSWORD", " password ", "sslpassword",
                             "pass", "PASSWD"})
        EXPECT_TRUE(Common::IsSecretKeyword(std::string_view(word))) << word;
    // The whole word has to match: passfile only begins with a keyword, xpassword only ends with
    // one, and a blank inside, as in "pass word", is not skipped. An empty word is no keyword.
    for (const char* word : {"passfile", "user", "xpassword", "pass word", ""})
        EXPECT_FALSE(Common::IsSecretKeyword(std::string_view(word))) << word;
    EXPECT_TRUE(Common::IsSecretKeyword(std::u16string_view(u"Pass")));
}

}  // namespace
