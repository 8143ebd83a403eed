#include "common/secret_text.h"

#include <algorithm>
#include <array>
#include <vector>

namespace Common {

namespace {

template <typename Ch>
bool IsBlankUnit(Ch c) {
    return c == Ch(' ') || c == Ch('\t') || c == Ch('\n') || c == Ch('\r') || c == Ch('\f') ||
           c == Ch('\v');
}

// Letters, digits and "_": the units a keyword is made of. Any other unit (a non-ASCII one
// included) ends a word, so a keyword after it still counts as one.
template <typename Ch>
bool IsWordUnit(Ch c) {
    return (c >= Ch('a') && c <= Ch('z')) || (c >= Ch('A') && c <= Ch('Z')) ||
           (c >= Ch('0') && c <= Ch('9')) || c == Ch('_');
}

template <typename Ch>
bool IsQuote(Ch c) {
    return c == Ch('\'') || c == Ch('"');
}

template <typename Ch>
bool SecretWord(std::basic_string_view<Ch> keyword) {
    static constexpr std::array<std::string_view, 4> Words = {"password", "sslpassword", "pass",
                                                              "passwd"};
    size_t begin = 0;
    size_t end = keyword.size();
    while (begin < end && IsBlankUnit(keyword[begin]))
        ++begin;
    while (end > begin && IsBlankUnit(keyword[end - 1]))
        --end;
    for (const std::string_view word : Words) {
        if (word.size() != end - begin)
            continue;
        bool same = true;
        for (size_t i = 0; same && i < word.size(); ++i) {
            Ch c = keyword[begin + i];
            if (c >= Ch('A') && c <= Ch('Z'))
                c = Ch(c - Ch('A') + Ch('a'));
            same = c == Ch(word[i]);
        }
        if (same)
            return true;
    }
    return false;
}

// The keyword of a URI query parameter with its %XX escapes undone, as libpq reads it.
template <typename Ch>
std::basic_string<Ch> DecodedUriWord(std::basic_string_view<Ch> word) {
    const auto digit = [](Ch c) -> int {
        if (c >= Ch('0') && c <= Ch('9'))
            return int(c - Ch('0'));
        if (c >= Ch('a') && c <= Ch('f'))
            return int(c - Ch('a')) + 10;
        if (c >= Ch('A') && c <= Ch('F'))
            return int(c - Ch('A')) + 10;
        return -1;
    };
    std::basic_string<Ch> decoded;
    for (size_t i = 0; i < word.size(); ++i) {
        if (word[i] == Ch('%') && i + 2 < word.size() && digit(word[i + 1]) >= 0 &&
            digit(word[i + 2]) >= 0) {
            decoded += Ch(digit(word[i + 1]) * 16 + digit(word[i + 2]));
            i += 2;
        } else {
            decoded += word[i];
        }
    }
    return decoded;
}

// The words SQL writes after a column named like a secret keyword ("password IS NULL",
// "password TEXT"), and the NULL of "PASSWORD NULL": no secret of a statement's own.
template <typename Ch>
bool SqlWordAfterColumn(std::basic_string_view<Ch> word) {
    static constexpr std::array<std::string_view, 27> Words = {
        "null",  "is",    "as",   "from", "and",   "or",      "in",   "not",  "text",
        "varchar", "character", "bytea", "collate", "default", "like", "ilike", "asc", "desc",
        "where", "order", "group", "limit", "into",   "set",     "values", "using", "on"};
    for (const std::string_view known : Words) {
        if (known.size() != word.size())
            continue;
        bool same = true;
        for (size_t i = 0; same && i < known.size(); ++i) {
            Ch c = word[i];
            if (c >= Ch('A') && c <= Ch('Z'))
                c = Ch(c - Ch('A') + Ch('a'));
            same = c == Ch(known[i]);
        }
        if (same)
            return true;
    }
    return false;
}

template <typename Ch>
class Scanner {
public:
    using View = std::basic_string_view<Ch>;

    // With a statement, a bare word after a secret keyword in SQL's form is a secret too, and
    // every value masked is kept in Values.
    explicit Scanner(View text, bool statement = false)
        : Text(text), N(text.size()), Statement(statement) {}

    // The values the scan masked, as written (quotes and all).
    std::vector<std::basic_string<Ch>> Values;

    std::basic_string<Ch> Run() {
        size_t i = 0;
        while (i < N) {
            if (Starts(i, "://") && UriUserPart(i))
                continue;
            if ((Text[i] == Ch('?') || Text[i] == Ch('&')) && QueryParameter(i))
                continue;
            if (IsWordUnit(Text[i]) && (i == 0 || !IsWordUnit(Text[i - 1]))) {
                size_t end = i;
                while (end < N && IsWordUnit(Text[end]))
                    ++end;
                if (SecretWord(Text.substr(i, end - i)) && KeywordValue(i, end))
                    continue;
                Shown.append(Text.substr(i, end - i));
                i = end;
                continue;
            }
            Shown += Text[i++];
        }
        return std::move(Shown);
    }

private:
    bool Starts(size_t at, std::string_view word) const {
        if (at + word.size() > N)
            return false;
        for (size_t i = 0; i < word.size(); ++i)
            if (Text[at + i] != Ch(word[i]))
                return false;
        return true;
    }

    size_t SkipBlanks(size_t at) const {
        while (at < N && IsBlankUnit(Text[at]))
            ++at;
        return at;
    }

    // Shows the text from begin up to valueAt, the mask, and goes on at valueEnd.
    void Mask(size_t& at, size_t valueAt, size_t valueEnd) {
        if (Statement)
            Values.emplace_back(Text.substr(valueAt, valueEnd - valueAt));
        Shown.append(Text.substr(at, valueAt - at));
        for (const char c : std::string_view(SecretMask))
            Shown += Ch(c);
        at = valueEnd;
    }

    // At the "://" of a URI: its user part's password, from the first ":" after the last "://"
    // up to the last "@" of the URI (a password may hold another "@" or a "/").
    bool UriUserPart(size_t& at) {
        size_t end = at + 3;
        while (end < N && !IsBlankUnit(Text[end]) && !IsQuote(Text[end]))
            ++end;
        const View uri = Text.substr(0, end);
        const size_t sign = uri.rfind(Ch('@'));
        if (sign == View::npos || sign < at + 3)
            return false;
        const Ch scheme[] = {Ch(':'), Ch('/'), Ch('/')};
        const size_t user = uri.substr(0, sign).rfind(View(scheme, 3)) + 3;
        const size_t colon = uri.find(Ch(':'), user);
        if (colon == View::npos || colon > sign)
            return false;
        Mask(at, colon + 1, sign);
        return true;
    }

    // At the "?" or "&" before a URI query's parameter: a secret one's value, up to the next
    // parameter.
    bool QueryParameter(size_t& at) {
        size_t equals = at + 1;
        while (equals < N && Text[equals] != Ch('=') && Text[equals] != Ch('&') &&
               Text[equals] != Ch('#') && !IsBlankUnit(Text[equals]) && !IsQuote(Text[equals]))
            ++equals;
        if (equals == N || Text[equals] != Ch('=') ||
            !SecretWord(View(DecodedUriWord(Text.substr(at + 1, equals - at - 1)))))
            return false;
        size_t end = equals + 1;
        while (end < N && Text[end] != Ch('&') && Text[end] != Ch('#') &&
               !IsBlankUnit(Text[end]) && !IsQuote(Text[end]))
            ++end;
        Mask(at, equals + 1, end);
        return true;
    }

    // After a secret keyword: "=" and a value, or blanks and an SQL literal.
    bool KeywordValue(size_t& at, size_t keywordEnd) {
        const size_t next = SkipBlanks(keywordEnd);
        if (next < N && Text[next] == Ch('=')) {
            const size_t value = SkipBlanks(next + 1);
            const size_t end = ValueEnd(value);
            if (end == value)
                return false;
            Mask(at, value, end);
            return true;
        }
        if (next == keywordEnd || next == N)
            return false;
        size_t end = LiteralEnd(next);
        if (end == next && Statement && (at == 0 || Text[at - 1] != Ch('.'))) {
            // "PASSWORD x": a server refuses it and quotes the word back.
            while (end < N && !IsBlankUnit(Text[end]) && !IsQuote(Text[end]) &&
                   Text[end] != Ch(';') && Text[end] != Ch(',') && Text[end] != Ch(')') &&
                   Text[end] != Ch('('))
                ++end;
            if (SqlWordAfterColumn(Text.substr(next, end - next)))
                end = next;
        }
        if (end == next)
            return false;
        Mask(at, next, end);
        return true;
    }

    // Whether a DML connection string's parameter ("name=", "name =") starts at the offset: a
    // "#" before it ends an unquoted value there.
    bool StartsParameter(size_t at) const {
        size_t i = at;
        while (i < N && IsWordUnit(Text[i]))
            ++i;
        if (i == at)
            return false;
        i = SkipBlanks(i);
        return i < N && Text[i] == Ch('=');
    }

    // The end of a key=value pair's value that starts at the offset.
    size_t ValueEnd(size_t at) const {
        if (at >= N)
            return at;
        if (Text[at] == Ch('{')) {
            for (size_t i = at + 1; i < N; ++i)
                if (Text[i] == Ch('}') &&
                    (i + 1 == N || Text[i + 1] == Ch('#') || IsBlankUnit(Text[i + 1]) ||
                     IsQuote(Text[i + 1])))
                    return i + 1;
            return N;
        }
        if (Starts(at, "''")) {
            // libpq's quotes inside an SQL literal, where each is doubled.
            for (size_t i = at + 2; i < N;) {
                if (Text[i] == Ch('\\'))
                    i += Starts(i + 1, "''") ? 3 : 2;
                else if (Starts(i, "''"))
                    return i + 2;
                else
                    ++i;
            }
            return N;
        }
        if (Text[at] == Ch('\'')) {
            for (size_t i = at + 1; i < N;) {
                if (Text[i] == Ch('\\'))
                    i += 2;
                else if (Text[i] == Ch('\''))
                    return i + 1;
                else
                    ++i;
            }
            return N;
        }
        if (Starts(at, "\\'")) {
            // libpq's quotes inside an escape string (E'...'), where each is "\'" and libpq's
            // own escape of a quote is "\\\'".
            for (size_t i = at + 2; i < N;) {
                if (Starts(i, "\\\\\\'"))
                    i += 4;
                else if (Starts(i, "\\'"))
                    return i + 2;
                else if (Text[i] == Ch('\\'))
                    i += 2;
                else
                    ++i;
            }
            return N;
        }
        size_t i = at;
        while (i < N && !IsBlankUnit(Text[i])) {
            if (Text[i] == Ch('#') && StartsParameter(i + 1))
                break;
            if (Text[i] == Ch('\'')) {
                // A doubled quote is one of the value inside an SQL literal; a lone one ends it.
                if (!Starts(i, "''"))
                    break;
                ++i;
            }
            ++i;
        }
        return i;
    }

    // The end of an SQL literal that starts at the offset ('x', E'x', $tag$x$tag$), or the
    // offset itself when none starts there.
    size_t LiteralEnd(size_t at) const {
        if (Starts(at, "''") && !Starts(at, "'''")) {
            // SQL's form inside a literal, its quotes doubled ("PASSWORD ''x''"; a quote of the
            // value is "''''"). An empty literal cannot be told from it: the rest up to a
            // doubled quote is hidden.
            for (size_t i = at + 2; i < N;) {
                if (Starts(i, "''''"))
                    i += 4;
                else if (Starts(i, "''"))
                    return i + 2;
                else
                    ++i;
            }
            return N;
        }
        const bool escapes =
            (Text[at] == Ch('E') || Text[at] == Ch('e')) && at + 1 < N && Text[at + 1] == Ch('\'');
        if (Text[at] == Ch('\'') || escapes) {
            for (size_t i = at + (escapes ? 2 : 1); i < N;) {
                if (escapes && Text[i] == Ch('\\'))
                    i += 2;
                else if (Starts(i, "''"))
                    i += 2;
                else if (Text[i] == Ch('\''))
                    return i + 1;
                else
                    ++i;
            }
            return N;
        }
        if (Text[at] != Ch('$'))
            return at;
        size_t close = at + 1;
        while (close < N && IsWordUnit(Text[close]))
            ++close;
        if (close == N || Text[close] != Ch('$') ||
            (close > at + 1 && Text[at + 1] >= Ch('0') && Text[at + 1] <= Ch('9')))
            return at;
        const View tag = Text.substr(at, close + 1 - at);
        const size_t end = Text.find(tag, close + 1);
        return end == View::npos ? N : end + tag.size();
    }

    View Text;
    size_t N;
    bool Statement;
    std::basic_string<Ch> Shown;
};

}  // namespace

bool IsSecretKeyword(std::u16string_view keyword) { return SecretWord(keyword); }

bool IsSecretKeyword(std::string_view keyword) { return SecretWord(keyword); }

String HideSecrets(std::u16string_view text) { return Scanner<char16_t>(text).Run(); }

std::string HideSecrets(std::string_view utf8) { return Scanner<char>(utf8).Run(); }

std::string HideStatementSecrets(std::string_view statement) {
    return Scanner<char>(statement, true).Run();
}

std::string HideSecretsOf(std::string_view message, std::string_view statement) {
    Scanner<char> scan(statement, true);
    scan.Run();
    // Each value as written and as the server read it: without its quotes, doubled quotes
    // undone. The longest first, so that no shorter one leaves part of it.
    std::vector<std::string> values;
    for (const std::string& value : scan.Values) {
        values.push_back(value);
        std::string inner = value.starts_with("E'") ? value.substr(1) : value;
        while (!inner.empty() && (inner.front() == '\'' || inner.front() == '\\' ||
                                  inner.front() == '{'))
            inner.erase(0, 1);
        while (!inner.empty() &&
               (inner.back() == '\'' || inner.back() == '\\' || inner.back() == '}'))
            inner.pop_back();
        values.push_back(inner);
        std::string single;
        for (size_t i = 0; i < inner.size(); ++i) {
            single += inner[i];
            if (inner[i] == '\'' && i + 1 < inner.size() && inner[i + 1] == '\'')
                ++i;
        }
        values.push_back(single);
    }
    std::sort(values.begin(), values.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string shown = HideSecrets(message);
    for (const std::string& value : values) {
        if (value.empty())
            continue;
        for (size_t at = shown.find(value); at != std::string::npos;
             at = shown.find(value, at + std::string_view(SecretMask).size()))
            shown.replace(at, value.size(), SecretMask);
    }
    return shown;
}

}  // namespace Common
