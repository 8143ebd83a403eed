/*
 * Carries one tuple query's values and target details from rendering to execution. While the SQL
 * is built, the Bind methods store values and answer placeholders; later Apply replays the values
 * into a processor, which here binds them to a command. Both sides must number alike, so each
 * works from the same stored order. SqlQueryRecipient chooses tables and bindings by dialect when
 * constructed, and its virtual methods give defaults for derived recipients to replace. The free
 * functions at the end build the v1 subject texts.
 */
#include "dml/tuples/query_recipient.h"

#include "common/error.h"
#include "common/format.h"
#include "common/number.h"
#include "common/format.h"
#include "common/number.h"
#include "db/data_connection.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace Dml {

namespace {

std::shared_ptr<ValueBindings> RecipientBindingsFor(SqlDialect dialect) {
    switch (dialect) {
    case SqlDialect::PostgreSql:
        return std::make_shared<PostgreSQLValueBindings>();
    case SqlDialect::MsSql:
        return std::make_shared<MsSQLValueBindings>();
    default:
        return std::make_shared<SqliteValueBindings>();
    }
}

// The caller makes the tag, so the error carries the place of the lookup, not of this helper.
// Being noreturn lets both lookups end without a return value.
[[noreturn]] void ThrowUnimplementedLookup(const char16_t* method, const Common::LineTag& tag) {
    throw Common::MakeTraceLevelError(
        0x00FC0001,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: Method '{0}' has to be implemented."), method),
        1, tag);
}

// Must rebuild the exact text the bind call returned: prefix "@n" and index 0 give "@n0". Two
// prefix characters, at most 19 digits and the terminator fit the 32 bytes.
std::string BindingParameterName(const char* prefix, size_t index) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%lld", prefix, static_cast<long long>(index));
    return name;
}

}  // namespace

// ---- bindings -----------------------------------------------------------------------------------

Common::String ValueBindings::BindNumberText(const Common::String& text) {
    // Hashes of the base recipient use all 64 bits, so unsigned texts are read unsigned; the
    // processor receives the same bits as a signed value.
    if (!text.empty() && text[0] == u'-') {
        // "-1" is kept as 0xFFFFFFFFFFFFFFFF and Apply casts it back to -1. The text
        // 18446744073709551615 takes the unsigned path below and ends in the same bits.
        int64_t value = 0;
        Common::Text16ToInt64(text, value);
        return BindNumber(static_cast<uint64_t>(value));
    }
    uint64_t value = 0;
    Common::Text16ToUInt64(text, value);
    return BindNumber(value);
}

Common::String SqliteValueBindings::BindNumber(uint64_t value) {
    Numbers.push_back(value);
    // The value is already stored, so its index is size - 1. Equal values are not merged: binding
    // 5 twice gives @n0 and @n1.
    return Common::FormatWithNumber(u"@n{0}", static_cast<uint64_t>(Numbers.size() - 1));
}

Common::String SqliteValueBindings::BindString(const Common::String& value) {
    Strings.push_back(value);
    return Common::FormatWithNumber(u"@s{0}", static_cast<uint64_t>(Strings.size() - 1));
}

void SqliteValueBindings::Apply(ValueBindingsProcessor& processor) const {
    for (size_t i = 0; i < Numbers.size(); ++i)
        processor.SetNumber(BindingParameterName("@n", i).c_str(),
                            static_cast<int64_t>(Numbers[i]));
    for (size_t i = 0; i < Strings.size(); ++i)
        processor.SetString(BindingParameterName("@s", i).c_str(), Strings[i]);
}

Common::String PostgreSQLValueBindings::BindNumber(uint64_t value) {
    // One counter serves both kinds: a number, a string and a number take positions 0, 1 and 2 and
    // read $1, $2, $3. Numbers then holds keys 0 and 2, Strings key 1, which is why both are maps.
    const int32_t position = Next++;
    Numbers[position] = value;
    return NumberPlaceholder(static_cast<uint32_t>(position));
}

Common::String PostgreSQLValueBindings::BindString(const Common::String& value) {
    const int32_t position = Next++;
    Strings[position] = StoredString(value);
    return StringPlaceholder(static_cast<uint32_t>(position));
}

void PostgreSQLValueBindings::Apply(ValueBindingsProcessor& processor) const {
    for (const auto& [position, value] : Numbers)
        processor.SetNumberAt(position, static_cast<int64_t>(value));
    for (const auto& [position, value] : Strings)
        processor.SetStringAt(position, value);
}

Common::String PostgreSQLValueBindings::NumberPlaceholder(uint32_t position) const {
    return Common::FormatWithNumber(u"${0}", position + 1);
}

Common::String PostgreSQLValueBindings::StringPlaceholder(uint32_t position) const {
    return Common::FormatWithNumber(u"${0}", position + 1);
}

Common::String MsSQLValueBindings::NumberPlaceholder(uint32_t position) const {
    return Common::FormatWithNumber(u"{{0}}", position);
}

Common::String MsSQLValueBindings::StringPlaceholder(uint32_t position) const {
    return Common::FormatWithNumber(u"'{{0}}'", position);
}

// The text lands between the apostrophes StringPlaceholder writes, where a single one would end
// the literal: O'Brien is stored as O''Brien. It is doubled at bind time, so Apply hands out the
// doubled form.
Common::String MsSQLValueBindings::StoredString(const Common::String& value) const {
    Common::String escaped;
    escaped.reserve(value.size());
    for (char16_t c : value) {
        escaped += c;
        if (c == u'\'')
            escaped += c;
    }
    return escaped;
}

void CommandParametersBinder::SetNumber(const char* name, int64_t value) {
    Command->BindInt64(Command->GetParameterIndex(name), value);
}

void CommandParametersBinder::SetString(const char* name, const Common::String& value) {
    Command->BindString(Command->GetParameterIndex(name), value);
}

void CommandParametersBinder::SetNumberAt(int32_t position, int64_t value) {
    Command->BindInt64(position, value);
}

void CommandParametersBinder::SetStringAt(int32_t position, const Common::String& value) {
    Command->BindString(position, value);
}

// ---- recipient ----------------------------------------------------------------------------------

SqlQueryRecipient::SqlQueryRecipient(const V1TableNames& names)
    : Dialect(SqlDialect::SqliteV1),
      NumericTable(Common::FromUtf8(names.BusinessObjects)),
      StringTable(Common::FromUtf8(names.BusinessObjects)),
      Bindings(std::make_shared<SqliteValueBindings>()) {}

SqlQueryRecipient::SqlQueryRecipient(const V2TableNames& names)
    : SqlQueryRecipient(SqlDialect::Sqlite, names) {}

SqlQueryRecipient::SqlQueryRecipient(SqlDialect dialect, const V2TableNames& names)
    : Dialect(dialect), Bindings(RecipientBindingsFor(dialect)) {
    // Leaves all three table names empty; the TupleStoreNames constructor delegates here first and
    // then fills in the v1 table.
    if (dialect == SqlDialect::SqliteV1)
        return;
    NormTable = Common::FromUtf8(names.NormTuple);
    NumericTable = Common::FromUtf8(names.Prefix + "NumericTuple");
    StringTable = Common::FromUtf8(names.Prefix + "StringTuple");
}

SqlQueryRecipient::SqlQueryRecipient(SqlDialect dialect, const TupleStoreNames& names)
    : SqlQueryRecipient(dialect, names.GetV2Names()) {
    if (dialect == SqlDialect::SqliteV1) {
        NumericTable = Common::FromUtf8(names.GetBusinessObjects());
        StringTable = NumericTable;
    }
}

SqlQueryRecipient::~SqlQueryRecipient() = default;

Common::String SqlQueryRecipient::HashStringValue(const Common::String& value) const {
    // Goes through the virtual Hash, so a derived hash changes this text too. With the base hash,
    // "A" gives 2654435834 and an empty value gives 0.
    const std::string bytes = Common::ToUtf8(value);
    return Common::UInt64ToText16(Hash(bytes.data(), bytes.size()));
}

bool SqlQueryRecipient::UsesPredicateIds() const { return Dialect != SqlDialect::SqliteV1; }

uint32_t SqlQueryRecipient::LookupPredicate(const std::string&) const {
    ThrowUnimplementedLookup(u"SqlQueryRecipient::LookupPredicate", COMMON_LINE_TAG);
}

uint32_t SqlQueryRecipient::LookupSubject(const Common::Guid&) const {
    ThrowUnimplementedLookup(u"SqlQueryRecipient::LookupSubject", COMMON_LINE_TAG);
}

bool SqlQueryRecipient::UsesNumericValues() const { return false; }

bool SqlQueryRecipient::HashesStringValues() const { return false; }

bool SqlQueryRecipient::RequestOrdering(uint32_t, const std::string&) const { return true; }

int SqlQueryRecipient::GetPredicateIndexHint(const Common::String& predicateId) const {
    // Must stay in ascending order, because binary_search below depends on it. Id 17 is listed and
    // gives 2; id 18 is not and gives 1.
    static constexpr std::array<uint32_t, 7> OwnIndex{6, 16, 17, 25, 39, 40, 41};
    uint32_t id = 0;
    Common::Text16ToUInt32(predicateId, id);
    if (id == 1)
        return 0;
    return std::binary_search(OwnIndex.begin(), OwnIndex.end(), id) ? 2 : 1;
}

uint64_t SqlQueryRecipient::Hash(const void* bytes, size_t length) const {
    uint64_t h = 0;
    // Read as unsigned so that bytes from 0x80 up are not sign-extended, which would change the
    // hash. The sum wraps at 64 bits; the single byte 0x41 gives 0x9E3779FA.
    const auto* data = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < length; ++i)
        h ^= data[i] + 0x9E3779B9ull + (h << 6) + (h >> 2);
    return h;
}

std::string MakeSubject(const Common::Guid& object, const std::string& part) {
    return Common::GuidToText(object) + "-" + part;
}

std::string MakeRootSubject(const Common::Guid& object) { return MakeSubject(object, "0"); }

std::string RootSubjectGlob() {
    std::string glob;
    // Each of the 32 X becomes a one-digit class and each dash stays literal. GLOB compares case,
    // so lower-case GUID texts do not match, and the fixed ending keeps out other parts such as
    // "-1".
    for (const char c : std::string("XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"))
        glob += c == 'X' ? "[0-9A-F]" : "-";
    return glob + "-0";
}

}  // namespace Dml
