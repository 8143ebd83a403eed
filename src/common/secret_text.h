#pragma once
// The one scanner for secrets in text a line shows: a connection string's location or
// parameters, a statement sent to a server, a probe's view of another session's statement.
// Every display of such text passes it through HideSecrets before anything cuts or joins it,
// so a cut can never leave part of a secret behind. No state; any thread.
#include "common/string.h"

#include <string>
#include <string_view>

namespace Common {

// What a hidden value is shown as.
inline constexpr char SecretMask[] = "***";

// Whether a keyword names a secret: "password" and "sslpassword" (libpq's login and TLS key
// passwords), and "pass" and "passwd" (what users write for them), in any case, with blanks
// around the keyword ignored ("Password", "password ").
bool IsSecretKeyword(std::u16string_view keyword);
bool IsSecretKeyword(std::string_view keyword);

// The text with the value of each secret it holds shown as SecretMask, wherever the secret
// stands (a statement's literal, a dollar-quoted body, a connection string):
// - a secret keyword as a word of its own, blanks allowed around "=", then its value: quoted
//   with "'" as libpq quotes (a "\" escapes), with doubled quotes as inside an SQL literal
//   ("''a b''", a "\''" escapes), in braces as a DML parameter ("{a#b}", up to a "}" that a "#",
//   a blank, a quote or the end follows), or unquoted up to a blank, a lone "'" or a "#" that
//   starts a DML parameter ("#user=");
// - SQL's own form, a secret keyword, blanks and a literal: 'x', E'x' or $tag$x$tag$
//   ("PASSWORD 'x'", a user mapping's "OPTIONS (password 'x')");
// - a URI's user part: after "://", from the first ":" up to the last "@" before a blank or a
//   quote ("postgresql://u:***@h/db");
// - a URI query's parameter after "?" or "&" whose name, %XX escapes undone, is a secret
//   keyword, up to the next "&", "#", blank or quote.
// Where the forms cannot be told apart more is hidden rather than less.
String HideSecrets(std::u16string_view text);
// The same over UTF-8 bytes.
std::string HideSecrets(std::string_view utf8);

// A statement sent to a server, shown: HideSecrets, and a bare word after a secret keyword in
// SQL's form ("PASSWORD x", which the server refuses and quotes back), unless the keyword is a
// qualified column's name ("t.password") or the word one SQL writes after a column ("IS",
// "TEXT", ...) or NULL.
std::string HideStatementSecrets(std::string_view statement);
// A server's message about the statement, shown: HideSecrets, and every value the statement's
// secrets had (HideStatementSecrets's, as written and without their quotes) wherever the
// message quotes it ('syntax error at or near "x"').
std::string HideSecretsOf(std::string_view message, std::string_view statement);

}  // namespace Common
