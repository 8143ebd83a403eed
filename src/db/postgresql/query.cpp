/*
 * Holds SQL texts with numbered placeholders together with the values for them, and can merge the
 * two into one plain statement. A ParameterizedQuery has a fixed text and receives its values by
 * index, while the row-edit queries produce text and list together: writing a column into the text
 * also appends its value, so the numbers in the text match the list only after a single run.
 * InlineParameters is the separate path that walks a finished text and has AppendLiteral quote
 * each value by its type. A value that cannot be escaped ends in an error, not in a partly filled
 * statement.
 */
#include "db/postgresql/query.h"

#include "common/format.h"
#include "common/number.h"
#include "common/text_utils.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/recordset.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

namespace CMSDB::PostgreSQL {

namespace {

constexpr uint32_t MaxParameters = 20000;

// EmptyParameter reports a length of 4 for this word and the inliner copies exactly that many
// bytes, so word and length must change together.
const char NullWord[] = "NULL";

// Being noreturn lets the ParametersRef overrides call it without returning a reference they do
// not have.
[[noreturn]] void ThrowNotImplemented() {
    Common::ThrowError(MakePgError(ErrorCode::QueryFailed, u"Not implemented.", COMMON_LINE_TAG));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the text escaped for a single-quoted literal; false when libpq refuses it (invalid
// multibyte input for the connection's encoding).
bool AppendEscaped(PGconn* connection, const char* value, size_t length, std::string& out) {
    // Escaping can double every byte and libpq adds a terminating zero, hence 2 * length + 1:
    // "a'b" gets 7 bytes and uses 4 of them, a''b, before the zero.
    std::string buffer(2 * length + 1, '\0');
    int error = 0;
    const size_t written = PQescapeStringConn(connection, buffer.data(), value ? value : "",
                                              value ? length : 0, &error);
    if (error != 0)
        return false;
    // Only reached when libpq reported no error, so a refused value leaves nothing of itself in
    // out.
    out.append(buffer.data(), written);
    return true;
}

// The literal of one parameter; false when the text cannot be escaped.
bool AppendLiteral(PGconn* connection, const TypeMap& types, const QueryParameter& parameter,
                   std::string& out) {
    const char* value = parameter.Value();
    // A null value or a length of zero or less counts as no bytes, so the cases below never read
    // through a null pointer.
    const size_t length = parameter.Length() > 0 && value ? size_t(parameter.Length()) : 0;
    // Tested before the type, because such a parameter has type 0 and its quotes cannot be chosen
    // from the type map; true becomes '1'.
    if (parameter.IsUntypedLiteral()) {
        out += '\'';
        if (!AppendEscaped(connection, value, length, out))
            return false;
        out += '\'';
        return true;
    }
    switch (types.GetTypeIndex(parameter.Type())) {
    case TypeMap::Text:
    case TypeMap::Varchar:
        if (parameter.Length() == 0) {
            out += "''";
            return true;
        }
        [[fallthrough]];
    // A uuid or bit text is escaped as well: a well-formed one comes out unchanged, and any other
    // text stays inside its literal.
    case TypeMap::Uuid:
        out += '\'';
        if (!AppendEscaped(connection, value, length, out))
            return false;
        out += '\'';
        return true;
    case TypeMap::Bit:
        out += "B'";
        if (!AppendEscaped(connection, value, length, out))
            return false;
        out += '\'';
        return true;
    case TypeMap::Bytea: {
        // libpq allocates the escaped bytes and ends them with a zero that escapedLength includes,
        // so the text is appended as a C string. The quotes are not part of it, and the buffer
        // goes back through PQfreemem.
        size_t escapedLength = 0;
        unsigned char* escaped = PQescapeByteaConn(
            connection, reinterpret_cast<const unsigned char*>(value ? value : ""), length,
            &escapedLength);
        if (!escaped)
            return false;
        out += '\'';
        out += reinterpret_cast<const char*>(escaped);
        out += '\'';
        PQfreemem(escaped);
        return true;
    }
    case TypeMap::Float:
        // Quoted, so that the server takes the literal as the type its place asks for: the
        // non-finite values are words, and an unquoted "-0" would be the integer 0.
        out += '\'';
        out.append(value ? value : "", length);
        out += '\'';
        return true;
    default:
        // Written bare, so the parameter's text must itself be a complete SQL token, such as 42.
        out.append(value ? value : "", length);
        return true;
    }
}

}  // namespace

const char* EmptyParameter::Value() const { return NullWord; }

StringParameter::StringParameter(const Common::String& text, uint32_t oid)
    : Text(ConvertToUtf8(text)), Oid(oid) {}

StringParameter::StringParameter(const std::string& text, uint32_t oid) : Text(text), Oid(oid) {}

StringParameter::StringParameter(std::string&& text, uint32_t oid)
    : Text(std::move(text)), Oid(oid) {}

BinaryParameter::BinaryParameter(const std::vector<uint8_t>& bytes, uint32_t oid)
    : Bytes(bytes), Size(static_cast<int32_t>(bytes.size())), Oid(oid) {}

// A null pointer or a length of zero or less makes an empty range, and Size then follows the bytes
// really copied, not the argument.
BinaryParameter::BinaryParameter(const void* data, int length, uint32_t oid)
    : Bytes(static_cast<const uint8_t*>(data),
            static_cast<const uint8_t*>(data) + (data && length > 0 ? length : 0)),
      Size(static_cast<int32_t>(Bytes.size())), Oid(oid) {}

const char* BinaryParameter::Value() const {
    // The data() of an empty vector need not be null, so the null that stands for SQL NULL is
    // given explicitly.
    return Bytes.empty() ? nullptr : reinterpret_cast<const char*>(Bytes.data());
}

ParameterList& StringQuery::ParametersRef() { ThrowNotImplemented(); }

ParameterList ParameterizedQuery::Parameters() {
    Trim();
    return List;
}

ParameterList& ParameterizedQuery::ParametersRef() {
    Trim();
    return List;
}

// Add grows the list ahead of need, and the spare entries must not count as parameters. After a
// single Add at index 2 the list has 10 entries and Used is 3, so three remain, the first two
// empty.
void ParameterizedQuery::Trim() { List.resize(static_cast<size_t>(Used)); }

void ParameterizedQuery::Add(int index, const std::shared_ptr<QueryParameter>& parameter) {
    // As an unsigned number, a negative index becomes a huge one (-1 is 4294967295) and fails the
    // same upper check.
    const uint32_t at = static_cast<uint32_t>(index);
    if (at >= List.size()) {
        if (at >= MaxParameters)
            Common::ThrowError(MakePgError(
                ErrorCode::QueryFailed,
                Common::FormatPlaceholders(u"Query parameter index '{0}' out of range {1}-{2}.",
                                           std::to_string(at), std::string("1"),
                                           std::to_string(MaxParameters)),
                COMMON_LINE_TAG));
        // Doubling keeps repeated binds cheap: index 25 takes an empty list through 10 and 20 to
        // 40. Index 15000 would reach 20480 and is cut to 20000, which still holds every index
        // that passed the check.
        size_t size = List.empty() ? 10 : List.size();
        while (size <= at)
            size *= 2;
        List.resize(std::min<size_t>(size, MaxParameters));
    }
    List[at] = parameter;
    Used = std::max(Used, static_cast<int32_t>(at + 1));
}

void ParameterizedQuery::AddEmpty(int index) { Add(index, std::make_shared<EmptyParameter>()); }

void ParameterizedQuery::Clear() {
    std::fill(List.begin(), List.end(), nullptr);
    // With Used at 0, asking for the parameters before the next Add gives an empty list.
    Used = 0;
}

ParameterList& ParametersCollector::ParametersRef() { ThrowNotImplemented(); }

void ParametersCollector::AddColumn(int column, const std::shared_ptr<QueryParameter>& value) {
    Columns.emplace(column, value);
}

std::string ParametersCollector::AddParameter(const std::shared_ptr<QueryParameter>& value) {
    Collected.push_back(value);
    // The size after the push is the one-based number of the new value, which is what ties each
    // placeholder to its list entry.
    return "$" + std::to_string(Collected.size());
}

std::string InsertQuery::Text() {
    std::string names;
    std::string placeholders;
    // The map is ordered by column index, whatever order the values were set in: setting column 2
    // and then column 0 gives "(a,c) VALUES ($1,$2)", with the value of column 0 as $1.
    for (const auto& [column, value] : Columns) {
        if (!names.empty()) {
            names += ',';
            placeholders += ',';
        }
        names += Owner.GetColumnName(column);
        placeholders += AddParameter(value);
    }
    return "INSERT INTO " + Table + "(" + names + ") VALUES (" + placeholders + ")";
}

std::string UpdateQuery::Text() {
    std::string items;
    for (const auto& [column, value] : Columns) {
        // For columns a and c the text becomes "SET a = $1,c = $2" followed by the condition,
        // which carries its values as literals and so takes no placeholder.
        const std::string placeholder = AddParameter(value);
        if (!items.empty())
            items += ',';
        items += Owner.GetColumnName(column) + " = " + placeholder;
    }
    return "UPDATE " + Table + " SET " + items + " " + Condition;
}

std::string ConvertToSecondsQuery::Text() {
    // The server does the calendar work: a count of 86400 gives 1970-01-02 00:00:00.
    return "SELECT interval '1 second' * $1 + timestamp 'epoch'";
}
ParameterList& ConvertToSecondsQuery::ParametersRef() { ThrowNotImplemented(); }

std::string ConvertToMillisecondsQuery::Text() {
    return "SELECT interval '1 millisecond' * $1 + timestamp 'epoch'";
}
ParameterList& ConvertToMillisecondsQuery::ParametersRef() { ThrowNotImplemented(); }

std::string DoubleParameterText(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "Infinity" : "-Infinity";
    return Common::DoubleToText(value);
}

std::string InlineParameters(PGconn* connection, const TypeMap& types, const std::string& text,
                             const ParameterList& parameters) {
    if (parameters.empty())
        return text;
    std::string out;
    out.reserve(text.size() + 16 * parameters.size());
    size_t done = 0;  // text before this position is in out
    size_t at = 0;
    while (true) {
        at = text.find('$', at);
        if (at == std::string::npos)
            break;
        if (at + 1 >= text.size() || !IsDigit(text[at + 1])) {
            ++at;
            continue;
        }
        size_t end = at + 1;
        uint64_t number = 0;
        // Takes the whole run of digits, so "$12" is parameter 12 and not parameter 1 followed by
        // a 2.
        while (end < text.size() && IsDigit(text[end])) {
            // Beyond any list's length already; saturate instead of wrapping.
            number = std::min<uint64_t>(number * 10 + uint64_t(text[end] - '0'), UINT32_MAX);
            ++end;
        }
        // The order of the tests matters: zero and numbers past the end must be ruled out before
        // number - 1 is used as an index.
        if (number == 0 || number > parameters.size() || !parameters[number - 1])
            break;
        std::string literal;
        if (!AppendLiteral(connection, types, *parameters[number - 1], literal)) {
            // Sending the text with this placeholder left in would fail for a reason that names
            // neither the value nor the parameter.
            Common::ThrowError(MakePgError(
                ErrorCode::QueryFailed,
                Common::FormatPlaceholders(
                    u"Query parameter ${0} cannot be written into the statement: {1}.",
                    std::to_string(number),
                    std::string(connection ? "not valid UTF-8 for the server"
                                           : "the connection is not open")),
                COMMON_LINE_TAG));
        }
        // Copies the text between the last placeholder and this one. In "a=$1 AND b=$2" the first
        // round appends "a=" and the literal, then sets done and at to 4, just past "$1".
        out.append(text, done, at - done);
        out += literal;
        done = at = end;
    }
    out.append(text, done, std::string::npos);
    return out;
}

}  // namespace CMSDB::PostgreSQL
