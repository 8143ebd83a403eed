/*
 * Runs one prepared SQLite statement for the database layer: values are bound as integers,
 * doubles, UTF-8 text or bytes, the statement is stepped, and each row is shown to a handler
 * through a record that reads straight from the statement. The record holds no data of its own, so
 * it is good just while the statement stands on that row. Dates and GUIDs travel as text, and the
 * helpers at the top turn that text and the declared column types back into values. When a command
 * ends, its statement goes to the connection's cache if that still lives, and a later command with
 * the same SQL text can take it from there.
 */
#include "db/sqlite/sqlite_command.h"

#include "common/assertion.h"
#include "common/time_format.h"
#include "db/data_errors.h"

#include <sqlite3.h>

#include <cctype>
#include <cstring>

namespace Data {
namespace {

// One format per thread: ICU formats must not be shared between threads, and making one per
// value would cost more than the statement it binds into.
Common::TimeFormat& SqliteDateTimeFormat() {
    // Built on a thread's first call and kept until that thread ends. Binding and reading dates
    // share it, so a text written on a thread is parsed by the same format that printed it.
    thread_local std::unique_ptr<Common::TimeFormat> format = Common::CreateTimeFormat(0, 2);
    return *format;
}

[[noreturn]] void ThrowCannotConvert(Common::LineTag tag) {
    ThrowError(ErrorCannotConvert, u"Cannot convert value.", TraceFailure, tag);
}

// Being noreturn, it lets InterpretGuidChar end in a call to it without a return value after it.
[[noreturn]] void ThrowInvalidGuid(Common::LineTag tag) {
    ThrowError(ErrorInvalidGuid, u"Invalid guid format", TraceDebug, tag);
}

// Declared types, compared whole after upper-casing each byte.
struct DeclaredType {
    const char* Name;
    ColumnType Type;
};

// Consulted for INTEGER and NULL values. The declared word decides the width: under "INT" a value
// is reported as Int32, under "INTEGER" as Int64, though SQLite stores both alike.
constexpr DeclaredType IntegerTypes[] = {
    {"TINYINT", ColumnType::Int32}, {"INTEGER", ColumnType::Int64}, {"INT", ColumnType::Int32},
    {"BIT", ColumnType::Bool},      {"BOOL", ColumnType::Bool},     {"SMALLINT", ColumnType::Int32},
    {"BIGINT", ColumnType::Int64},
};
constexpr DeclaredType FloatTypes[] = {
    {"DOUBLE PRECISION", ColumnType::Double},
    {"DOUBLE", ColumnType::Double},
    {"FLOAT", ColumnType::Double},
    {"REAL", ColumnType::Double},
};
// Matched as whole words, so a declared "CHAR(10)" finds no entry here. Types with a length are
// recognised just when they contain VARCHAR, which LookupText tests first.
constexpr DeclaredType TextTypes[] = {
    {"GUID", ColumnType::Guid},      {"UNIQUEIDENTIFIER", ColumnType::Guid},
    {"VARCHAR", ColumnType::String}, {"NVARCHAR", ColumnType::String},
    {"CHAR", ColumnType::String},    {"NCHAR", ColumnType::String},
    {"TEXT", ColumnType::String},    {"NTEXT", ColumnType::String},
    {"STRING", ColumnType::String},  {"TIME", ColumnType::DateTime},
    {"DATE", ColumnType::DateTime},  {"SMALLDATE", ColumnType::DateTime},
};
// "NVARCHAR(250)" counts as raw data when the stored value is a BLOB. A text or a NULL in the same
// column is reported as String, because LookupText claims the word before this table is asked.
constexpr DeclaredType BlobTypes[] = {
    {"BLOB", ColumnType::RawData},          {"BINARY", ColumnType::RawData},
    {"VARBINARY", ColumnType::RawData},     {"IMAGE", ColumnType::RawData},
    {"NVARCHAR(250)", ColumnType::RawData},
};

char UpperDeclared(char c) {
    // The cast matters: toupper is undefined for a negative char, which a byte above 0x7F is where
    // char is signed.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

// Upper-cases the declared side alone, so the names in the tables must be written in capitals.
bool SameType(const char* declared, const char* name) {
    for (; *declared && *name; ++declared, ++name) {
        if (UpperDeclared(*declared) != *name)
            return false;
    }
    // Both texts must end together; otherwise "INT" would match "INTEGER" after three letters.
    return *declared == 0 && *name == 0;
}

// On a miss, out keeps what the caller put there. ColumnTypeOf relies on this: it starts from
// Unknown and tries one table after another.
template <size_t N>
bool LookupDeclared(const DeclaredType (&table)[N], const char* declared, ColumnType& out) {
    for (const DeclaredType& entry : table) {
        if (SameType(declared, entry.Name)) {
            out = entry.Type;
            return true;
        }
    }
    return false;
}

// Searches at every position, so "nvarchar(50)" matches from its second letter. The test of
// declared[i] stops the comparison at the end of the text.
bool ContainsVarchar(const char* declared) {
    static constexpr char Varchar[] = "VARCHAR";
    for (; *declared; ++declared) {
        size_t i = 0;
        while (Varchar[i] && declared[i] && UpperDeclared(declared[i]) == Varchar[i])
            ++i;
        if (!Varchar[i])
            return true;
    }
    return false;
}

bool LookupText(const char* declared, ColumnType& out) {
    if (ContainsVarchar(declared)) {
        out = ColumnType::String;
        return true;
    }
    return LookupDeclared(TextTypes, declared, out);
}

uint8_t InterpretGuidChar(char c) {
    if (c >= '0' && c <= '9')
        return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F')
        return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f')
        return static_cast<uint8_t>(c - 'a' + 10);
    ThrowInvalidGuid(COMMON_LINE_TAG);
}

// The hexadecimal number of count digits at text, most significant digit first.
uint32_t ReadGuidHex(const char* text, int count) {
    // Each digit shifts the earlier ones up by four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
    // Eight digits fill the 32 bits, so count must not exceed 8, and the caller must have checked
    // that the text is long enough.
    uint32_t value = 0;
    for (int i = 0; i < count; ++i)
        value = value << 4 | InterpretGuidChar(text[i]);
    return value;
}

// A view of the statement's current row. It neither owns nor advances the statement, so a handler
// must copy out what it wants to keep before it returns.
class SqliteRecord final : public Record {
public:
    explicit SqliteRecord(const SqliteStatement& statement) : Statement(&statement) {}

    int32_t GetInt32(int column) const override { return Statement->ReadInt32(column); }
    int64_t GetInt64(int column) const override { return Statement->ReadInt64(column); }
    // Any value other than zero reads as true, not just the 1 that BindBool writes.
    bool GetBool(int column) const override { return Statement->ReadInt32(column) != 0; }
    double GetDouble(int column) const override { return Statement->ReadDouble(column); }

    Common::DateTime GetDateTime(int column) const override {
        int length = 0;
        const char* text = Statement->ReadNarrowString(column, length);
        // The text was written as UTF-8 (ICU puts U+202F before AM and PM); a text that is not
        // well-formed UTF-8 is widened byte by byte.
        Common::String wide;
        if (!Common::Utf8ToUtf16(wide, text, static_cast<size_t>(length))) {
            // Where char is signed, the assignment widens byte 0xE9 to 0xFFE9; the loop cuts it
            // back to 0x00E9.
            wide.assign(text, text + length);
            for (char16_t& unit : wide)
                unit = static_cast<char16_t>(static_cast<unsigned char>(unit));
        }
        Common::DateTime local;
        // A text the format cannot parse yields a default DateTime instead of an error.
        if (SqliteDateTimeFormat().Parse(wide, local) != 0)
            return Common::DateTime();
        // The same instant as UTC.
        Common::DateTime utc;
        utc.SetTime(Common::DateTime::Utc, local.Seconds, 0);
        return utc;
    }

    Common::String GetString(int column) const override {
        int length = 0;
        const char* text = Statement->ReadNarrowString(column, length);
        Common::String out;
        // Ill-formed UTF-8 is an error here, while GetNarrowString returns the same bytes
        // unchecked.
        if (!Common::Utf8ToUtf16(out, text, static_cast<size_t>(length)))
            ThrowError(ErrorInvalidConversion, u"Invalid conversion.", TraceFailure,
                       COMMON_LINE_TAG);
        return out;
    }

    std::string GetNarrowString(int column) const override {
        int length = 0;
        const char* text = Statement->ReadNarrowString(column, length);
        return std::string(text, static_cast<size_t>(length));
    }

    Common::Guid GetGuid(int column) const override {
        int length = 0;
        const char* text = Statement->ReadNarrowString(column, length);
        return Sqlite::Text2Guid(text, static_cast<size_t>(length));
    }

    std::vector<uint8_t> GetRawData(int column) const override {
        int size = 0;
        const auto* data = static_cast<const uint8_t*>(Statement->ReadRawData(column, size));
        if (size <= 0 || !data)
            return {};
        return std::vector<uint8_t>(data, data + size);
    }

    RawDataView GetRawDataView(int column) const override {
        RawDataView view;
        // Hands out the statement's own pointer without copying, so the view must not be used
        // after the next step or a reset. GetRawData makes a copy that outlives the row.
        view.Data = Statement->ReadRawData(column, view.Size);
        return view;
    }

    bool IsNull(int column) const override {
        return Statement->GetColumnType(column) == SQLITE_NULL;
    }
    int GetColumnCount() const override { return Statement->GetColumnCount(); }
    std::string GetColumnName(int column) const override {
        return Statement->GetColumnName(column);
    }
    ColumnType GetColumnType(int column) const override {
        // Storage class belongs to the value, not the column, so the answer can change from row to
        // row.
        const char* declared = Statement->GetDeclaredType(column);
        return Sqlite::ColumnTypeOf(Statement->GetColumnType(column), declared);
    }
    int GetColumnOrdinal(const char* name) const override {
        return Statement->GetColumnOrdinal(name);
    }

private:
    const SqliteStatement* Statement;
};

}  // namespace

SqliteCommand::SqliteCommand(std::unique_ptr<SqliteStatement> statement,
                             std::shared_ptr<Sqlite::SqliteFacade> facade, const std::string& sql,
                             std::weak_ptr<Sqlite::StatementCache> cache)
    : StatementObject(std::move(statement)), Facade(std::move(facade)), Sql(sql),
      Cache(std::move(cache)) {}

SqliteCommand::~SqliteCommand() {
    // Locking keeps the cache alive during the call. A command that outlived its connection's
    // cache, or whose statement has no handle, skips this and lets the statement be destroyed
    // below.
    if (const std::shared_ptr<Sqlite::StatementCache> cache = Cache.lock();
        cache && StatementObject && StatementObject->GetHandle())
        cache->Give(Sql, std::move(StatementObject));
    // Members are destroyed in reverse order of declaration, which would drop the share of the
    // database handle first. The explicit resets make the statement go before it; after a return
    // to the cache the pointer is already empty.
    StatementObject.reset();
    Facade.reset();
}

void SqliteCommand::BindInt32(int index, int32_t value) {
    StatementObject->BindInt32(index, value);
}
void SqliteCommand::BindInt64(int index, int64_t value) {
    StatementObject->BindInt64(index, value);
}
void SqliteCommand::BindBool(int index, bool value) {
    StatementObject->BindInt32(index, value ? 1 : 0);
}
void SqliteCommand::BindDouble(int index, double value) {
    StatementObject->BindDouble(index, value);
}

void SqliteCommand::BindDateTime(int index, const Common::DateTime& value) {
    // The format prints a value in its own kind; the stored text is the local reading of the
    // same instant, which GetDateTime reads back.
    Common::DateTime local;
    // An invalid value is not converted; the default DateTime is formatted in its place.
    if (value.IsValid())
        local.SetTime(Common::DateTime::Local, value.Seconds, value.Nanoseconds);
    Common::String text;
    SqliteDateTimeFormat().Format(local, text);
    std::string utf8;
    if (!Common::Utf16ToUtf8(utf8, text.data(), text.size()))
        ThrowCannotConvert(COMMON_LINE_TAG);
    StatementObject->BindNarrowString(index, utf8.c_str());
}

void SqliteCommand::BindString(int index, const Common::String& value) {
    std::string utf8;
    if (!Common::Utf16ToUtf8(utf8, value.c_str()))
        ThrowCannotConvert(COMMON_LINE_TAG);
    StatementObject->BindNarrowString(index, utf8.c_str());
}

void SqliteCommand::BindNarrowString(int index, const std::string& value) {
    StatementObject->BindNarrowString(index, value.c_str());
}

void SqliteCommand::BindGuid(int index, const Common::Guid& value) {
    // Room for 36 characters and the terminating zero.
    char text[37];
    StatementObject->BindNarrowString(index, Common::GuidToChars(text, value));
}

void SqliteCommand::BindRawData(int index, const std::vector<uint8_t>& data) {
    // An empty vector's data() may or may not be null, so null with size 0 is passed explicitly.
    StatementObject->BindRawData(index, data.empty() ? nullptr : data.data(),
                                 static_cast<int>(data.size()));
}

void SqliteCommand::BindRawData(int index, const void* data, int size) {
    StatementObject->BindRawData(index, data, size);
}

void SqliteCommand::BindNarrowString(int index, const char* data, int length) {
    // The length is handed on with the bytes, where the std::string overload passes a
    // zero-terminated text.
    StatementObject->BindString(index, data, length);
}

int SqliteCommand::GetParameterIndex(const char* name) { return StatementObject->GetIndex(name); }
const char* SqliteCommand::GetParameterName(int index) {
    return StatementObject->GetParameterName(index);
}
int SqliteCommand::GetParametersCount() { return StatementObject->GetParametersCount(); }
void SqliteCommand::BindNull(int index) { StatementObject->BindNull(index); }
void SqliteCommand::ClearBindings() { StatementObject->ClearBindings(); }

Common::Error SqliteCommand::Execute() {
    try {
        // One step is enough for a statement run for its effect; a row it may produce is dropped
        // by the reset. A default Common::Error means success.
        StatementObject->Execute();
        StatementObject->Reset();
        return Common::Error();
    } catch (const Common::Error& error) {
        return error;
    }
}

Common::Error SqliteCommand::Execute(RecordHandler& handler) {
    try {
        StatementObject->Execute();
        // The first step has been made above, so each pass handles a row and then steps again. A
        // result of two rows takes three steps and two handler calls; an empty one takes a single
        // step and never calls the handler.
        while (StatementObject->IsRow()) {
            const SqliteRecord record(*StatementObject);
            handler.HandleRecord(record);
            StatementObject->Execute();
        }
        COMMON_ASSERT(StatementObject->IsCompleted());
        StatementObject->Reset();
        return Common::Error();
    } catch (const Common::Error& error) {
        // Covers errors thrown by the handler as well as by SQLite, so the command can be run
        // again after either.
        StatementObject->Reset();
        return error;
    } catch (...) {
        // Left mid-row, the statement would hold its read lock and its bindings.
        StatementObject->Reset();
        throw;
    }
}

void SqliteCommand::Reset() { StatementObject->Reset(); }

namespace Sqlite {

// The statement leaves the cache because two commands must not step it at once. While it is out, a
// second command with the same text gets null here and needs a statement of its own.
std::unique_ptr<SqliteStatement> StatementCache::Take(const std::string& sql) {
    for (auto idle = Idle.begin(); idle != Idle.end(); ++idle)
        if (idle->first == sql) {
            std::unique_ptr<SqliteStatement> statement = std::move(idle->second);
            Idle.erase(idle);
            return statement;
        }
    return nullptr;
}

void StatementCache::Give(const std::string& sql, std::unique_ptr<SqliteStatement> statement) {
    // Resetting before storing ends any open row, so an idle statement holds no read lock and the
    // next user finds no old parameters.
    statement->Reset();
    // Equal texts are not merged: two commands that ran the same SQL leave two entries, and Take
    // finds the newer first. When a 33rd statement arrives, the one at the back is destroyed.
    Idle.emplace_front(sql, std::move(statement));
    if (Idle.size() > Capacity)
        Idle.pop_back();
}

ColumnType ColumnTypeOf(int storageClass, const char* declaredType) {
    // Without a declared type the storage class alone decides, so a NULL in an expression column
    // is Unknown.
    if (!declaredType) {
        switch (storageClass) {
        case SQLITE_INTEGER: return ColumnType::Int64;
        case SQLITE_FLOAT: return ColumnType::Double;
        case SQLITE_TEXT: return ColumnType::String;
        case SQLITE_BLOB: return ColumnType::RawData;
        default: return ColumnType::Unknown;
        }
    }
    ColumnType type = ColumnType::Unknown;
    switch (storageClass) {
    case SQLITE_INTEGER:
        // An integer under a declared type of no entry ("BOOLEAN", "INT2", "MEDIUMINT") is
        // read as the integer it is: the readers of rows by their column types (reports, raw
        // queries, the tuple store's rows) pass over a column of an unknown type.
        if (!LookupDeclared(IntegerTypes, declaredType, type))
            type = ColumnType::Int64;
        break;
    // A value whose class does not fit the declared word stays Unknown: 1.5 stored in an "INT"
    // column is not in the float table.
    case SQLITE_FLOAT: LookupDeclared(FloatTypes, declaredType, type); break;
    case SQLITE_TEXT: LookupText(declaredType, type); break;
    case SQLITE_BLOB: LookupDeclared(BlobTypes, declaredType, type); break;
    case SQLITE_NULL:
        // A NULL gives no hint which table applies, so they are tried in turn until one knows the
        // word. The order matters for "NVARCHAR(250)", which becomes String because text comes
        // before blobs.
        if (!LookupDeclared(IntegerTypes, declaredType, type) && !LookupText(declaredType, type) &&
            !LookupDeclared(FloatTypes, declaredType, type))
            LookupDeclared(BlobTypes, declaredType, type);
        break;
    default: break;
    }
    return type;
}

Common::Guid Text2Guid(const char* text, size_t length) {
    // The last digit read below is at offset 35, so this one check covers every read that follows.
    if (!text || length < 36)
        ThrowInvalidGuid(COMMON_LINE_TAG);
    Common::Guid guid;
    // The offsets skip the separators at 8, 13, 18 and 23. "01234567-89AB-CDEF-0123-456789ABCDEF"
    // gives Data1 0x01234567, Data2 0x89AB, Data3 0xCDEF and Data4 the bytes 01 23 45 67 89 AB CD
    // EF.
    guid.Data1 = ReadGuidHex(text, 8);
    guid.Data2 = static_cast<uint16_t>(ReadGuidHex(text + 9, 4));
    guid.Data3 = static_cast<uint16_t>(ReadGuidHex(text + 14, 4));
    guid.Data4[0] = static_cast<uint8_t>(ReadGuidHex(text + 19, 2));
    guid.Data4[1] = static_cast<uint8_t>(ReadGuidHex(text + 21, 2));
    // Six pairs from offset 24; the last, with i = 5, starts at 34.
    for (int i = 0; i < 6; ++i)
        guid.Data4[2 + i] = static_cast<uint8_t>(ReadGuidHex(text + 24 + 2 * i, 2));
    return guid;
}

}  // namespace Sqlite
}  // namespace Data
