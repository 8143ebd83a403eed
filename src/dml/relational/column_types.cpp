#include "dml/relational/column_types.h"

#include "common/text_utils.h"
#include "por/unit/value_kind.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <vector>

namespace Dml::Relational {
namespace {

bool HasPart(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// What a column's mapping writes into it, as far as keeping it goes.
enum class Written {
    Nothing,  // a nested table's column, Nil: no value of its own
    Truth,
    Int16,  // Byte, SByte, SWord: within -32768…32767
    Int32,  // Word, SDWord
    Int64,  // DWord, SQWord
    QWord,  // every 64-bit pattern
    Double,
    Text,
    Guid,
    Bytes,  // Blob, Binary, Error
};

Written WrittenBy(const ColumnDesc& column) {
    switch (column.Storage) {
    case StorageKind::Unit:
    case StorageKind::Dictionary:
    case StorageKind::Array:
        return Written::Nothing;
    case StorageKind::Binary:
        return Written::Bytes;
    case StorageKind::Serialized:
        return Written::Text;
    default:
        break;
    }
    switch (column.ValueType) {
    case Por::KindBool:
        return Written::Truth;
    case Por::KindUInt8:
    case Por::KindInt8:
    case Por::KindInt16:
        return Written::Int16;
    case Por::KindUInt16:
    case Por::KindInt32:
        return Written::Int32;
    case Por::KindUInt32:
    case Por::KindInt64:
        return Written::Int64;
    case Por::KindUInt64:
        return Written::QWord;
    case Por::KindDouble:
        return Written::Double;
    case Por::KindString:
        return Written::Text;
    case Por::KindGuid:
        return Written::Guid;
    case Por::KindBlob:
    case Por::KindError:
        return Written::Bytes;
    default:
        return Written::Nothing;
    }
}

// A PostgreSQL column type: the catalog's name before any modifier, and whether one is given.
struct PostgresType {
    std::string Name;
    bool Modified = false;
};

PostgresType ReadPostgresType(const std::string& declared) {
    std::string text = Common::LowerNarrow(declared);
    PostgresType type;
    const size_t open = text.find('(');
    if (open != std::string::npos) {
        type.Modified = true;
        text.erase(open, text.find(')', open) == std::string::npos
                             ? std::string::npos
                             : text.find(')', open) - open + 1);
    }
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    type.Name = text;
    return type;
}

bool PostgresKeeps(Written written, const std::string& declared) {
    const PostgresType type = ReadPostgresType(declared);
    const std::string& name = type.Name;
    const bool integer = name == "smallint" || name == "integer" || name == "bigint";
    switch (written) {
    case Written::Nothing:
        return true;
    case Written::Truth:
        return name == "boolean" || integer;
    case Written::Int16:
        return integer;
    case Written::Int32:
        return name == "integer" || name == "bigint";
    case Written::Int64:
    case Written::QWord:
        return name == "bigint";
    case Written::Double:
        return name == "double precision";
    case Written::Text:
        // A length limit refuses or pads longer texts; "char" without one is one character.
        return name == "text" || (name == "character varying" && !type.Modified);
    case Written::Guid:
        return name == "uuid";
    case Written::Bytes:
        return name == "bytea";
    }
    return false;
}

// SQLite's affinity of a declared type, by its rules: the first that matches of "INT",
// "CHAR"/"CLOB"/"TEXT", "BLOB" or none, "REAL"/"FLOA"/"DOUB", else NUMERIC.
enum class Affinity { Integer, Text, Blob, Real, Numeric };

Affinity SqliteAffinity(const std::string& declared) {
    const std::string type = Common::LowerNarrow(declared);
    if (HasPart(type, "int"))
        return Affinity::Integer;
    if (HasPart(type, "char") || HasPart(type, "clob") || HasPart(type, "text"))
        return Affinity::Text;
    if (HasPart(type, "blob") || type.find_first_not_of(" \t\r\n") == std::string::npos)
        return Affinity::Blob;
    if (HasPart(type, "real") || HasPart(type, "floa") || HasPart(type, "doub"))
        return Affinity::Real;
    return Affinity::Numeric;
}

bool SqliteKeeps(Written written, const std::string& declared) {
    const Affinity affinity = SqliteAffinity(declared);
    switch (written) {
    case Written::Nothing:
        return true;
    case Written::Truth:
    case Written::Int16:
    case Written::Int32:
    case Written::Int64:
    case Written::QWord:
        // Integers stay integers where the affinity does not make them real numbers or text.
        return affinity == Affinity::Integer || affinity == Affinity::Numeric ||
               affinity == Affinity::Blob;
    case Written::Double:
        // Integer and numeric affinities store an integral real number as an integer, text
        // affinity as text. The values no column keeps (NaN, -0.0) are named per value.
        return affinity == Affinity::Real || affinity == Affinity::Blob;
    case Written::Text:
        // Numeric affinities turn a text that reads as a number into that number ("007").
        return affinity == Affinity::Text || affinity == Affinity::Blob;
    case Written::Guid:
    case Written::Bytes:
        // No affinity converts bytes, nor a GUID's text, which never reads as a number.
        return true;
    }
    return false;
}

bool IsWordCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '$';
}

// The end of a quoted text that starts at the quote; backslashes escape in an E'' text.
size_t SkipQuoted(const std::string& text, size_t at, char quote, bool backslashes) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (backslashes && text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] == quote) {
            if (i + 1 < text.size() && text[i + 1] == quote) {
                ++i;
                continue;
            }
            return i + 1;
        }
    }
    return text.size();
}

// The end of a comment; block comments nest.
size_t SkipBlockComment(const std::string& text, size_t at) {
    int depth = 0;
    for (size_t i = at; i + 1 < text.size(); ++i) {
        if (text[i] == '/' && text[i + 1] == '*') {
            ++depth;
            ++i;
        } else if (text[i] == '*' && text[i + 1] == '/') {
            ++i;
            if (--depth == 0)
                return i + 1;
        }
    }
    return text.size();
}

// The tag of a dollar quote starting at the '$' ("$$", "$body$"), empty when none starts.
std::string DollarTag(const std::string& text, size_t at) {
    size_t i = at + 1;
    if (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0)
        return std::string();  // a parameter, "$1"
    while (i < text.size() && IsWordCharacter(text[i]) && text[i] != '$')
        ++i;
    if (i < text.size() && text[i] == '$')
        return text.substr(at, i - at + 1);
    return std::string();
}

bool EndsTransaction(const std::vector<std::string>& words) {
    if (words.empty())
        return false;
    const std::string& first = words[0];
    const std::string second = words.size() > 1 ? words[1] : std::string();
    if (first == "commit" || first == "end" || first == "abort")
        return true;
    if (first == "rollback")
        return second != "to";
    return first == "prepare" && second == "transaction";
}

std::string Spelled(const std::vector<std::string>& words) {
    std::string text = words[0];
    if (words[0] == "prepare" || words[0] == "commit" || words[0] == "rollback")
        if (words.size() > 1 && (words[1] == "transaction" || words[1] == "prepared"))
            text += " " + words[1];
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

}  // namespace

bool ColumnKeepsValues(const Common::String& protocol, const ColumnDesc& column,
                       const std::string& declaredType) {
    const Written written = WrittenBy(column);
    if (protocol == u"rel-postgres")
        return PostgresKeeps(written, declaredType);
    if (protocol == u"rel-sqlite")
        return SqliteKeeps(written, declaredType);
    return true;
}

std::string KeepingDeclaredType(const Common::String& protocol, const ColumnDesc& column) {
    const bool postgres = protocol == u"rel-postgres";
    if (!postgres && protocol != u"rel-sqlite")
        return std::string();
    switch (WrittenBy(column)) {
    case Written::Nothing:
        return std::string();
    case Written::Truth:
        return postgres ? "boolean" : "INTEGER";
    case Written::Int16:
    case Written::Int32:
    case Written::Int64:
    case Written::QWord:
        return postgres ? "bigint" : "INTEGER";
    case Written::Double:
        return postgres ? "double precision" : "REAL";
    case Written::Text:
        return postgres ? "text" : "TEXT";
    case Written::Guid:
        return postgres ? "uuid" : "TEXT";
    case Written::Bytes:
        return postgres ? "bytea" : "BLOB";
    }
    return std::string();
}

bool CoreKeepsDouble(const Common::String& protocol, double value) {
    if (protocol != u"rel-sqlite")
        return true;
    return !std::isnan(value) && !(value == 0.0 && std::signbit(value));
}

std::string MappedKindName(const ColumnDesc& column) {
    switch (column.Storage) {
    case StorageKind::Binary:
        return "binary";
    case StorageKind::Serialized:
        return "serialized string array";
    default:
        return Common::ToUtf8(Por::Util::GetValueTypeName(column.ValueType));
    }
}

std::string FindTransactionEnd(const std::string& script) {
    std::vector<std::string> words;  // the statement's first words, lower case
    bool create = false;             // the statement is a CREATE: BEGIN ATOMIC … END nest in it
    std::string previous;            // the statement's word before this one
    int blocks = 0;
    int parentheses = 0;
    for (size_t i = 0; i < script.size();) {
        const char c = script[i];
        const char next = i + 1 < script.size() ? script[i + 1] : '\0';
        if (c == '-' && next == '-') {
            const size_t end = script.find('\n', i);
            i = end == std::string::npos ? script.size() : end + 1;
        } else if (c == '/' && next == '*') {
            i = SkipBlockComment(script, i);
        } else if (c == '\'') {
            const bool escaped =
                i > 0 && (script[i - 1] == 'e' || script[i - 1] == 'E') &&
                (i == 1 || !IsWordCharacter(script[i - 2]));
            i = SkipQuoted(script, i, '\'', escaped);
        } else if (c == '"') {
            i = SkipQuoted(script, i, '"', false);
        } else if (c == '$' && (i == 0 || !IsWordCharacter(script[i - 1])) &&
                   !DollarTag(script, i).empty()) {
            const std::string tag = DollarTag(script, i);
            const size_t end = script.find(tag, i + tag.size());
            i = end == std::string::npos ? script.size() : end + tag.size();
        } else if (c == '(') {
            ++parentheses;
            ++i;
        } else if (c == ')') {
            parentheses = std::max(0, parentheses - 1);
            ++i;
        } else if (c == ';') {
            ++i;
            if (blocks > 0 || parentheses > 0)
                continue;
            if (EndsTransaction(words))
                return Spelled(words);
            words.clear();
            previous.clear();
            create = false;
        } else if (IsWordCharacter(c) && std::isdigit(static_cast<unsigned char>(c)) == 0) {
            size_t end = i;
            while (end < script.size() && IsWordCharacter(script[end]))
                ++end;
            const std::string word = Common::LowerNarrow(script.substr(i, end - i));
            i = end;
            if (words.empty())
                create = word == "create";
            if (words.size() < 2)
                words.push_back(word);
            const bool opens = (word == "atomic" && previous == "begin") ||
                               (blocks > 0 && word == "case");
            previous = word;
            if (!create || parentheses > 0)
                continue;
            if (opens)
                ++blocks;
            else if (word == "end" && blocks > 0)
                --blocks;
        } else {
            if (IsWordCharacter(c)) {
                // A number: its digits, and letters that follow them, are no keyword.
                while (i < script.size() && IsWordCharacter(script[i]))
                    ++i;
            } else {
                ++i;
            }
        }
    }
    return EndsTransaction(words) ? Spelled(words) : std::string();
}

}  // namespace Dml::Relational
