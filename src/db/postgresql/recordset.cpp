/*
 * Presents one libpq result as a cursor over its rows that can be read and edited. Getters decode
 * the server's text for the current row, and setters collect values in a pending UPDATE or INSERT.
 * Move, AddNew and Delete place finished edits in a queue, and the table is changed only when
 * Update runs that queue over the connection. Two things do query the server at once: finding the
 * table's name before the first edit, and converting timestamps in either direction. The result
 * itself is never refreshed, so getters keep showing the rows as they were delivered, and edit
 * conditions are built from those same values.
 */
#include "db/postgresql/recordset.h"

#include "common/number.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/query.h"
#include "db/postgresql/type_map.h"

#include <strings.h>

#include <cstdio>

namespace CMSDB::PostgreSQL {

namespace {

template <typename... Args>
std::string Printed(const char* format, Args... args) {
    // Enough for the 64-bit integers printed here, whose longest text is 20 characters, as in
    // -9223372036854775808; snprintf would cut anything longer.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// Doubles only the quotes: the connection runs with standard_conforming_strings on, where a
// backslash inside a literal is an ordinary character.
std::string QuotedText(const char* value) {
    // O'Neil becomes 'O''Neil'.
    std::string out = "'";
    for (; *value; ++value) {
        if (*value == '\'')
            out += '\'';
        out += *value;
    }
    return out + "'";
}

// The OIDs of the server's "boolean" and "smallint" types: a built-in type's OID is the same on
// every server.
constexpr Oid BooleanOid = 16;
constexpr Oid SmallintOid = 21;

// A boolean as the server writes it ("t" or "f"), or as a text column may hold one ("true",
// "false", any case) or a number; anything else is a number as Common::TextToBool reads it.
bool ServerBool(const char* text) {
    if (!text)
        return false;
    for (const char* word : {"t", "true"})
        if (strcasecmp(text, word) == 0)
            return true;
    for (const char* word : {"f", "false"})
        if (strcasecmp(text, word) == 0)
            return false;
    // Starts as false, which is the answer if the conversion does not set it.
    bool value = false;
    Common::TextToBool(text, value);
    return value;
}

// Owns the result and keeps the edits made through it. The connection is held by reference and
// must outlive the recordset, since Update, timestamp conversion and the table lookup all run
// statements on it.
class RecordsetImpl final : public Recordset {
public:
    RecordsetImpl(PGConnection& connection, PGresult* result, std::shared_ptr<TypeMap> types,
                  LiteralEscaper escaper)
        : Connection(connection), Result(result), Types(std::move(types)),
          Escaper(std::move(escaper)) {
        // An empty type map stands in for a missing one, so the rest of the class can use Types
        // without a null check.
        if (!Types)
            Types = std::make_shared<TypeMap>(std::vector<uint32_t>());
        // The recordset is editable only when every column comes from one table; libpq answers
        // 0 for a computed column, so a result of computed columns only gets table 0.
        const int columns = PQnfields(Result);
        if (columns == 0)
            return;
        const Oid table = PQftable(Result, 0);
        // The early return leaves TableOid at -1, which MakeWritable refuses: a join that delivers
        // a column from each of two tables can be read but not edited.
        for (int i = 1; i < columns; ++i)
            if (PQftable(Result, i) != table)
                return;
        TableOid = static_cast<int32_t>(table);
    }

    // Frees the row data too, so pointers handed out by GetRawValue end with the recordset.
    ~RecordsetImpl() override { PQclear(Result); }

    int GetColumnIndex(const std::string& name) override {
        // libpq reads the name as SQL would: unquoted letters are folded to lower case, so "Total"
        // finds the column total. An unknown name gives -1, which the overloads by name pass on to
        // those by index.
        return PQfnumber(Result, name.c_str());
    }

    std::string GetColumnName(int column) override {
        CheckColumn(column);
        return PQfname(Result, column);
    }

    long GetInt(int column) override {
        // Zero is the answer when the conversion leaves the value alone. A column or row outside
        // the result is not treated as zero: Value raises an error for it.
        int32_t value = 0;
        Common::TextToInt32(Value(column), value);
        return value;
    }
    double GetDouble(int column) override {
        double value = 0.0;
        Common::TextToDouble(Value(column), value);
        return value;
    }
    Common::String GetString(int column) override {
        Common::String value;
        // Outside the result this gives an empty string, where GetNarrowString raises an error.
        // The length comes from libpq, so the text is not measured again.
        if (Inside(column))
            Common::Utf8ToUtf16(value, PQgetvalue(Result, Row, column),
                                static_cast<size_t>(PQgetlength(Result, Row, column)));
        return value;
    }
    std::string GetNarrowString(int column) override { return Value(column); }
    int64_t GetInt64(int column) override {
        int64_t value = 0;
        Common::TextToInt64(Value(column), value);
        return value;
    }
    Common::Guid GetGuid(int column) override {
        Common::Guid value{};
        // A failed conversion may have written part of the value, so it is reset to the all-zero
        // GUID.
        if (Inside(column) && !Common::TextToGuid(value, PQgetvalue(Result, Row, column)))
            value = Common::Guid{};
        return value;
    }
    uint64_t GetUInt64(int column) override {
        uint64_t value = 0;
        Common::TextToUInt64(Value(column), value);
        return value;
    }
    bool GetBool(int column) override { return ServerBool(Value(column)); }
    std::vector<uint8_t> GetBinary(int column) override {
        std::vector<uint8_t> value;
        if (!Inside(column))
            return value;
        size_t length = 0;
        // The result holds bytea as escaped text, so it is decoded into a buffer that libpq
        // allocates. That buffer is copied and then released with PQfreemem; a failed decode
        // leaves the vector empty.
        unsigned char* bytes = PQunescapeBytea(
            reinterpret_cast<const unsigned char*>(PQgetvalue(Result, Row, column)), &length);
        if (bytes) {
            value.assign(bytes, bytes + length);
            PQfreemem(bytes);
        }
        return value;
    }
    int64_t GetTime(int column) override {
        // "at time zone 'utc'" makes the server read the timestamp as UTC, so the count does not
        // depend on the session's time zone.
        return ServerTime(column, "SELECT (EXTRACT(EPOCH FROM TIMESTAMP '",
                          "' at time zone 'utc'))::bigint");
    }
    Common::DateTime GetDateTime(int column) override {
        const int64_t ms = ServerTime(column, "SELECT (EXTRACT(EPOCH FROM TIMESTAMP '",
                                      "' at time zone 'utc') * 1000)::bigint");
        Common::DateTime value;
        // The count is split into whole seconds and the rest: 1700000000123 gives 1700000000
        // seconds and 123 milliseconds. Before 1970 both parts are negative, as -1500 gives -1 and
        // -500, and still add up to the same moment.
        value.SetTime(Common::DateTime::Utc, ms / 1000, 0);
        if (value.IsValid())
            value.AddMilliseconds(ms - (ms / 1000) * 1000);
        return value;
    }
    bool IsNull(int column) override {
        // A position outside the result counts as null, so an unknown column name answers true
        // here and raises no error.
        return !Inside(column) || PQgetisnull(Result, Row, column) == 1;
    }

    void SetInt(int column, const long& value) override {
        Set(column, Text(Printed("%lli", static_cast<long long>(value)), TypeMap::Int));
    }
    void SetDouble(int column, const double& value) override {
        Set(column, Text(DoubleParameterText(value), TypeMap::Float));
    }
    void SetString(int column, const Common::String& value) override {
        Set(column, std::make_shared<StringParameter>(value, Types->GetOid(TypeMap::Varchar)));
    }
    void SetNarrowString(int column, const std::string& value) override {
        Set(column, Text(value, TypeMap::Text));
    }
    void SetInt64(int column, const int64_t& value) override {
        Set(column, Text(Printed("%lli", static_cast<long long>(value)), TypeMap::Bigint));
    }
    void SetGuid(int column, const Common::Guid& value) override {
        Set(column, Text(Common::GuidToText(value), TypeMap::Uuid));
    }
    void SetUInt64(int column, const uint64_t& value) override {
        Set(column,
            Text(Printed("%llu", static_cast<unsigned long long>(value)), TypeMap::Bigint));
    }
    void SetBool(int column, const bool& value) override {
        Set(column, Text(value ? "1" : "0", TypeMap::Bit));
    }
    void SetBinary(int column, const std::vector<uint8_t>& value) override {
        Set(column, std::make_shared<BinaryParameter>(value, Types->GetOid(TypeMap::Bytea)));
    }
    void SetTime(int column, const int64_t& value) override {
        // The server first turns the count into timestamp text, and that text is the value stored
        // in the edit. Setting a time therefore costs a statement right away, before Update.
        auto query = std::make_shared<ConvertToSecondsQuery>();
        Set(column, Text(ServerTimestamp(query, value), TypeMap::Timestamp));
    }
    void SetDateTime(int column, const Common::DateTime& value) override {
        auto query = std::make_shared<ConvertToMillisecondsQuery>();
        // Seconds and milliseconds are joined into one count: 5 seconds and 250 milliseconds make
        // 5250, which the server turns into 1970-01-01 00:00:05.25.
        const int64_t ms = value.Seconds * 1000 + value.GetMillisecond();
        Set(column, Text(ServerTimestamp(query, ms), TypeMap::Timestamp));
    }
    // The parameter has no type, so the server infers it from the column being assigned.
    void SetNull(int column) override { Set(column, std::make_shared<NullParameter>()); }

    long GetInt(const std::string& name) override { return GetInt(GetColumnIndex(name)); }
    double GetDouble(const std::string& name) override {
        return GetDouble(GetColumnIndex(name));
    }
    Common::String GetString(const std::string& name) override {
        return GetString(GetColumnIndex(name));
    }
    std::string GetNarrowString(const std::string& name) override {
        return GetNarrowString(GetColumnIndex(name));
    }
    int64_t GetInt64(const std::string& name) override { return GetInt64(GetColumnIndex(name)); }
    Common::Guid GetGuid(const std::string& name) override {
        return GetGuid(GetColumnIndex(name));
    }
    uint64_t GetUInt64(const std::string& name) override {
        return GetUInt64(GetColumnIndex(name));
    }
    bool GetBool(const std::string& name) override { return GetBool(GetColumnIndex(name)); }
    std::vector<uint8_t> GetBinary(const std::string& name) override {
        return GetBinary(GetColumnIndex(name));
    }
    int64_t GetTime(const std::string& name) override { return GetTime(GetColumnIndex(name)); }
    Common::DateTime GetDateTime(const std::string& name) override {
        return GetDateTime(GetColumnIndex(name));
    }
    bool IsNull(const std::string& name) override { return IsNull(GetColumnIndex(name)); }

    void SetInt(const std::string& name, const long& value) override {
        SetInt(GetColumnIndex(name), value);
    }
    void SetDouble(const std::string& name, const double& value) override {
        SetDouble(GetColumnIndex(name), value);
    }
    void SetString(const std::string& name, const Common::String& value) override {
        SetString(GetColumnIndex(name), value);
    }
    void SetNarrowString(const std::string& name, const std::string& value) override {
        SetNarrowString(GetColumnIndex(name), value);
    }
    void SetInt64(const std::string& name, const int64_t& value) override {
        SetInt64(GetColumnIndex(name), value);
    }
    void SetGuid(const std::string& name, const Common::Guid& value) override {
        SetGuid(GetColumnIndex(name), value);
    }
    void SetUInt64(const std::string& name, const uint64_t& value) override {
        SetUInt64(GetColumnIndex(name), value);
    }
    void SetBool(const std::string& name, const bool& value) override {
        SetBool(GetColumnIndex(name), value);
    }
    void SetBinary(const std::string& name, const std::vector<uint8_t>& value) override {
        SetBinary(GetColumnIndex(name), value);
    }
    void SetTime(const std::string& name, const int64_t& value) override {
        SetTime(GetColumnIndex(name), value);
    }
    void SetDateTime(const std::string& name, const Common::DateTime& value) override {
        SetDateTime(GetColumnIndex(name), value);
    }
    void SetNull(const std::string& name) override { SetNull(GetColumnIndex(name)); }

    // Answers only the states asked for in the mask. An empty result is at its end from the start,
    // because Row begins at 0 and the row count is also 0.
    int TestState(int mask) override {
        int state = 0;
        if ((mask & EndOfRows) && Row == GetRowCount())
            state |= EndOfRows;
        if ((mask & BeforeFirst) && Row == -1)
            state |= BeforeFirst;
        if ((mask & RowDeleted) && DeletedFlag)
            state |= RowDeleted;
        if ((mask & Updated) && UpdatedFlag)
            state |= Updated;
        return state;
    }

    void Move(int offset, MoveOrigin origin) override {
        const int rows = GetRowCount();
        switch (origin) {
        case FromFirst:
            // The row just past the last one is refused here but allowed by a relative move, so on
            // an empty result even FromFirst with offset 0 raises an error.
            if (offset >= rows)
                Common::ThrowError(MakeRowIndexOutOfRangeError(offset, rows, COMMON_LINE_TAG));
            Row = offset;
            break;
        case FromCurrent: {
            // Added in 64 bits, so a large offset cannot wrap round and pass the check. A target
            // equal to the row count is allowed and is the end-of-rows position a forward loop
            // stops at.
            const int64_t target = int64_t(Row) + offset;
            if (target > rows)
                Common::ThrowError(
                    MakeRowIndexOutOfRangeError(int32_t(target), rows, COMMON_LINE_TAG));
            Row = static_cast<int32_t>(target);
            break;
        }
        case ToLast:
            // On an empty result this is -1, the position TestState reports as BeforeFirst.
            Row = rows - 1;
            break;
        default:
            break;
        }
        // The changes of a row end with the move away from it.
        Queue(PendingUpdate);
    }

    int GetRowCount() override { return PQntuples(Result); }
    int GetColumnCount() override { return PQnfields(Result); }

    void Delete() override {
        MakeWritable();
        // Both steps that can refuse the edit come before the flag and the queue, so a refused
        // Delete leaves the recordset's edits as they were. The condition is fixed now, and a
        // later Move does not change which row is meant.
        const std::string condition = RowCondition();
        DeletedFlag = true;
        Queued.push_back(std::make_shared<StringQuery>("DELETE FROM " + TableName + " " + condition));
    }

    void Update() override {
        UpdatedFlag = true;
        // Edits already queued run first, in the order they were queued, then the open update and
        // then the open insert. If one raises an error, those behind it are not run and are no
        // longer queued.
        Queue(PendingUpdate);
        Queue(PendingInsert);
        // The queue is emptied before anything runs: a query that ran, or failed, is never run
        // again by a later Update.
        const std::vector<std::shared_ptr<Query>> queries = std::move(Queued);
        Queued.clear();
        for (const std::shared_ptr<Query>& query : queries)
            RunQuery(query, nullptr);
    }

    void AddNew() override {
        MakeWritable();
        // An insert still open from an earlier AddNew is complete at this point and goes to the
        // queue. Unlike an update, an insert stays open across Move, so setters keep filling the
        // new row until the next AddNew or Update.
        Queue(PendingInsert);
        PendingInsert = std::make_shared<InsertQuery>(*this, TableName);
    }

    int GetRawValue(int column, const char** data, int* length) override {
        const char* bytes = nullptr;
        int count = 0;
        if (Inside(column)) {
            // The pointer is lent from the result and is not copied. For SQL NULL libpq gives an
            // empty text of length 0, the same as for an empty value, so only IsNull tells them
            // apart; a position outside the result gives a null pointer.
            bytes = PQgetvalue(Result, Row, column);
            count = PQgetlength(Result, Row, column);
        }
        if (data)
            *data = bytes;
        if (length)
            *length = count;
        return count;
    }

    Data::ColumnType GetColumnType(int column) override {
        if (column < 0 || column >= GetColumnCount())
            return Data::ColumnType::Unknown;
        // Boolean and smallint are recognised by their fixed OIDs before the type map is asked,
        // since the switch below has no case for either.
        if (PQftype(Result, column) == BooleanOid)
            return Data::ColumnType::Bool;
        // A smallint is read as any integer: the readers of rows by their column types
        // (reports, raw queries) pass over a column of an unknown type.
        if (PQftype(Result, column) == SmallintOid)
            return Data::ColumnType::Int32;
        switch (Types->GetTypeIndex(PQftype(Result, column))) {
        case TypeMap::Bigint:
            return Data::ColumnType::Int64;
        case TypeMap::Bit:
            return Data::ColumnType::Bool;
        case TypeMap::Bytea:
            return Data::ColumnType::RawData;
        case TypeMap::Float:
            return Data::ColumnType::Double;
        case TypeMap::Int:
            return Data::ColumnType::Int32;
        case TypeMap::Text:
        case TypeMap::Varchar:
            return Data::ColumnType::String;
        case TypeMap::Timestamp:
            return Data::ColumnType::DateTime;
        case TypeMap::Uuid:
            return Data::ColumnType::Guid;
        default:
            return Data::ColumnType::Unknown;
        }
    }

    bool IsFieldNull(int column) override { return IsNull(column); }

private:
    // The quiet counterpart of CheckColumn and CheckRow, for getters that answer an empty value
    // outside the result and raise nothing.
    bool Inside(int column) const {
        return column >= 0 && column < PQnfields(Result) && Row >= 0 && Row < PQntuples(Result);
    }

    void CheckColumn(int column) {
        // As an unsigned number -1 becomes 4294967295, so one comparison refuses negative columns
        // too, among them the -1 of an unknown name.
        if (static_cast<uint32_t>(column) >= static_cast<uint32_t>(GetColumnCount()))
            Common::ThrowError(MakeColumnIndexOutOfRangeError(column, Row, GetColumnCount(),
                                                              COMMON_LINE_TAG));
    }

    void CheckRow() {
        if (Row < 0 || Row >= GetRowCount())
            Common::ThrowError(MakeRowIndexOutOfRangeError(Row, GetRowCount(), COMMON_LINE_TAG));
    }

    // The value's text in the current row; outside the result there is none, which is refused.
    const char* Value(int column) {
        CheckColumn(column);
        CheckRow();
        return PQgetvalue(Result, Row, column);
    }

    std::shared_ptr<QueryParameter> Text(const std::string& text, TypeMap::TypeIndex type) {
        return std::make_shared<StringParameter>(text, Types->GetOid(type));
    }

    // A timestamp value converted by the server: the query's text is the value between the two
    // pieces, escaped.
    int64_t ServerTime(int column, const char* before, const char* after) {
        std::string escaped;
        try {
            // The value comes from the result but goes into a new statement, so it has to be
            // escaped again. Without an escaper the conversion is refused; the value is never
            // inserted raw.
            if (!Escaper || !Escaper(Value(column), escaped))
                Common::ThrowError(MakePgError(ErrorCode::QueryFailed,
                                               u"The value cannot be written as a literal.",
                                               COMMON_LINE_TAG));
        } catch (const Common::Error& error) {
            Common::ThrowError(MakeError(error, COMMON_LINE_TAG));
        }
        std::unique_ptr<Recordset> answer;
        RunText(before + escaped + after, &answer);
        // A new recordset stands on its first row, so the single answer is read without a Move.
        return answer->GetInt64(0);
    }

    // The server's timestamp text for a count of seconds or milliseconds since 1970.
    template <typename Conversion>
    std::string ServerTimestamp(const std::shared_ptr<Conversion>& query, int64_t count) {
        // The query object must be a new one on each call, because Append adds to its list while
        // its text uses only $1.
        query->Append(Text(Printed("%lli", static_cast<long long>(count)), TypeMap::Bigint));
        std::unique_ptr<Recordset> answer;
        RunQuery(query, &answer);
        return answer->GetNarrowString(0);
    }

    void RunText(const std::string& sql, std::unique_ptr<Recordset>* answer) {
        try {
            Connection.Execute(sql, answer);
        } catch (const Common::Error& error) {
            Common::ThrowError(MakeError(error, COMMON_LINE_TAG));
        }
    }

    void RunQuery(const std::shared_ptr<Query>& query, std::unique_ptr<Recordset>* answer) {
        try {
            // The query goes with its parameters apart from the text, unlike RunText. An error is
            // raised again as one made from it with this place's tag.
            Connection.ExecuteParameterized(query, answer);
        } catch (const Common::Error& error) {
            Common::ThrowError(MakeError(error, COMMON_LINE_TAG));
        }
    }

    void MakeWritable() {
        if (TableOid == -1)
            Common::ThrowError(MakeReadOnlyModeError(COMMON_LINE_TAG));
        // The name is looked up once, and later edits reuse it without asking the server.
        if (!TableName.empty())
            return;
        std::unique_ptr<Recordset> answer;
        // The cast to regclass makes the server write the table's name as SQL needs it, with
        // quotes and a schema where required, so it can be joined into statements as it stands.
        RunText("SELECT " + std::to_string(TableOid) + "::regclass", &answer);
        TableName = answer->GetNarrowString(0);
    }

    void Set(int column, const std::shared_ptr<QueryParameter>& parameter) {
        CheckColumn(column);
        MakeWritable();
        // The first value set on a row opens its update and fixes the condition; later values for
        // the row join the same statement. While an insert is open no condition is built, which
        // lets a new row be filled even when the result is empty.
        if (!PendingInsert && !PendingUpdate)
            PendingUpdate = std::make_shared<UpdateQuery>(*this, TableName, RowCondition());
        if (PendingInsert)
            PendingInsert->AddColumn(column, parameter);
        else
            PendingUpdate->AddColumn(column, parameter);
    }

    // Hands an open edit to the queue and leaves the pointer null, so the next setter starts a new
    // edit. With nothing open it does nothing, which is why Move can call it every time.
    template <typename Pending>
    void Queue(std::shared_ptr<Pending>& pending) {
        if (pending)
            Queued.push_back(std::move(pending));
        pending.reset();
    }

    // "WHERE" and the values of the current row as the result delivered them, bytea columns
    // left out. A row that would give no condition cannot be edited: its UPDATE or DELETE would
    // reach every row of the table.
    std::string RowCondition() {
        CheckRow();
        const uint32_t bytea = Types->GetOid(TypeMap::Bytea);
        std::string condition;
        for (int i = 0; i < GetColumnCount(); ++i) {
            const Oid type = PQftype(Result, i);
            if (type == bytea)
                continue;
            // A row with id 7, name O'Neil and a null note gives "WHERE id = 7 AND name =
            // 'O''Neil' AND note IS NULL".
            condition += condition.empty() ? "WHERE " : " AND ";
            condition += PQfname(Result, i);
            // "= NULL" is never true in SQL, so a null has to be compared with IS NULL or the
            // statement would match no row.
            if (PQgetisnull(Result, Row, i) == 1) {
                condition += " IS NULL";
                continue;
            }
            const char* value = PQgetvalue(Result, Row, i);
            condition += " = ";
            switch (Types->GetTypeIndex(type)) {
            case TypeMap::Uuid:
                condition += std::string("'") + value + "'";
                break;
            case TypeMap::Text:
            case TypeMap::Varchar:
                condition += QuotedText(value);
                break;
            case TypeMap::Bit:
                condition += std::string(value) + "::bit";
                break;
            case TypeMap::Interval:
                condition += std::string("interval '") + value + "'";
                break;
            case TypeMap::Timestamp:
                condition += std::string("timestamp '") + value + "'";
                break;
            default:
                // Numbers go in without quotes, as the server wrote them.
                condition += value;
                break;
            }
        }
        if (condition.empty())
            Common::ThrowError(MakeReadOnlyModeError(COMMON_LINE_TAG));
        return condition;
    }

    PGConnection& Connection;
    PGresult* Result;
    std::shared_ptr<TypeMap> Types;
    LiteralEscaper Escaper;
    // The current row, 0 for the first; -1 is before the first and the row count is past the last.
    int32_t Row = 0;
    // The table that edits go to, or -1 while the result is read-only.
    int32_t TableOid = -1;
    std::string TableName;
    bool UpdatedFlag = false;
    bool DeletedFlag = false;
    // The two open edits. Setters fill the insert when there is one, and otherwise the update.
    std::shared_ptr<InsertQuery> PendingInsert;
    std::shared_ptr<UpdateQuery> PendingUpdate;
    std::vector<std::shared_ptr<Query>> Queued;
};

}  // namespace

// Takes over the result from the moment of the call, whether it succeeds or fails, so the caller
// must not clear it afterwards.
std::unique_ptr<Recordset> CreateRecordset(PGConnection& connection, PGresult* result,
                                           std::shared_ptr<TypeMap> typeMap,
                                           LiteralEscaper escaper) {
    try {
        return std::make_unique<RecordsetImpl>(connection, result, std::move(typeMap),
                                               std::move(escaper));
    } catch (...) {
        // An object whose constructor threw never runs its destructor, so the result is freed
        // here, and only once.
        PQclear(result);
        throw;
    }
}

}  // namespace CMSDB::PostgreSQL
