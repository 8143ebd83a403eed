/*
 * Reads libpq connection strings into a keyword map and writes the main pairs back. The
 * constructor walks the text once and fills Values; Set and Get work on that map, and Write
 * fetches through Get and quotes through AppendConnectionValue. Quoting and parsing must agree on
 * separators and escapes, so that a written value reads back unchanged. IsLibpqKeyword stands
 * apart and asks libpq itself.
 */
#include "db/postgresql/connection_string.h"

#include <libpq-fe.h>

#include <set>

namespace CMSDB::PostgreSQL {

namespace {

// libpq separates pairs at any white space.
bool IsSeparator(char16_t c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f' || c == u'\v';
}

// "=" counts because the constructor cuts an unquoted value at it: quoted, a password a=b reads
// back whole.
bool NeedsQuotes(const Common::String& value) {
    for (char16_t c : value)
        if (IsSeparator(c) || c == u'\'' || c == u'\\' || c == u'=')
            return true;
    return false;
}

const char16_t* const WrittenKeywords[] = {u"host", u"port", u"dbname", u"user", u"password"};

}  // namespace

bool IsLibpqKeyword(const std::string& keyword) {
    // Filled once, by the first call; C++ makes that initialization thread-safe.
    static const std::set<std::string> keywords = [] {
        // An empty string's options: every keyword, without the defaults PQconndefaults would
        // also read (and fail on, when PGSERVICE names no service).
        std::set<std::string> known;
        PQconninfoOption* options = PQconninfoParse("", nullptr);
        for (PQconninfoOption* option = options; option && option->keyword; ++option)
            known.insert(option->keyword);
        PQconninfoFree(options);
        return known;
    }();
    return keywords.count(keyword) != 0;
}

void AppendConnectionValue(Common::String& out, const Common::String& value) {
    if (!NeedsQuotes(value)) {
        out += value;
        return;
    }
    out += u'\'';
    for (char16_t c : value) {
        if (c == u'\'' || c == u'\\')
            out += u'\\';
        out += c;
    }
    out += u'\'';
}

ConnectionParameters::ConnectionParameters(const Common::String& text) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        while (i < n && IsSeparator(text[i]))
            ++i;
        if (i == n)
            break;
        const size_t keyStart = i;
        while (i < n && text[i] != u'=' && !IsSeparator(text[i]))
            ++i;
        Common::String keyword = text.substr(keyStart, i - keyStart);
        Common::String value;
        if (i < n && text[i] == u'=') {
            ++i;
            if (i < n && text[i] == u'\'') {
                ++i;
                while (i < n && text[i] != u'\'') {
                    // The backslash is dropped and the next character taken as it is, so an
                    // escaped quote does not end the value: 'a\'b' gives a'b. A backslash that
                    // ends the text is kept.
                    if (text[i] == u'\\' && i + 1 < n)
                        ++i;
                    value += text[i++];
                }
                // The closing quote, and anything glued to it, ends the value.
                while (i < n && !IsSeparator(text[i]))
                    ++i;
            } else {
                const size_t valueStart = i;
                while (i < n && !IsSeparator(text[i]))
                    ++i;
                value = text.substr(valueStart, i - valueStart);
                const size_t second = value.find(u'=');
                if (second != Common::String::npos)
                    value.resize(second);
            }
        }
        // emplace leaves an existing entry alone, where Set overwrites it: "port=1 port=2" keeps
        // 1. A pair without a keyword, such as "=x", is dropped.
        if (!keyword.empty())
            Values.emplace(std::move(keyword), std::move(value));
    }
}

void ConnectionParameters::Set(const Common::String& keyword, const Common::String& value) {
    Values[keyword] = value;
}

Common::String ConnectionParameters::Get(const Common::String& keyword) const {
    const auto found = Values.find(keyword);
    return found == Values.end() ? Common::String() : found->second;
}

Common::String ConnectionParameters::Write() const {
    Common::String out;
    for (const char16_t* keyword : WrittenKeywords) {
        const Common::String value = Get(keyword);
        // Written bare, an empty value would make libpq skip the blank after "=" and take the next
        // pair as the value.
        if (value.empty())
            continue;
        out += keyword;
        out += u'=';
        AppendConnectionValue(out, value);
        out += u' ';
    }
    return out;
}

}  // namespace CMSDB::PostgreSQL
