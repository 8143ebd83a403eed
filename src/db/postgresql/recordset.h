#pragma once
// CMSDB::Recordset: the rows of one query's result with a current row. Reads take the current
// row; Set, AddNew and Delete gather row changes that Update writes back through the connection
// that made the recordset. Every failure is a thrown Common::Error. The recordset owns its
// result; it runs follow-up queries on its connection, which must outlive it, so it is used by
// the connection's thread only.
#include "common/date_time.h"
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "db/column_type.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

namespace CMSDB {

// Origins of Recordset::Move.
enum MoveOrigin : int { FromCurrent = 0, FromFirst = 1, ToLast = 2 };

// Bits of Recordset::TestState.
enum RecordsetState : int { EndOfRows = 1, BeforeFirst = 2, RowDeleted = 4, Updated = 8 };

class Recordset : public Common::NonCopyable {
public:
    // The column of that name (libpq's matching: unquoted names compare in lower case), -1 when
    // none.
    virtual int GetColumnIndex(const std::string& name) = 0;
    virtual std::string GetColumnName(int column) = 0;

    // Twelve value families; the forms that take a name look the column up first.
    virtual long GetInt(int column) = 0;
    virtual void SetInt(int column, const long& value) = 0;
    virtual long GetInt(const std::string& name) = 0;
    virtual void SetInt(const std::string& name, const long& value) = 0;

    virtual double GetDouble(int column) = 0;
    virtual void SetDouble(int column, const double& value) = 0;
    virtual double GetDouble(const std::string& name) = 0;
    virtual void SetDouble(const std::string& name, const double& value) = 0;

    virtual Common::String GetString(int column) = 0;
    virtual void SetString(int column, const Common::String& value) = 0;
    virtual Common::String GetString(const std::string& name) = 0;
    virtual void SetString(const std::string& name, const Common::String& value) = 0;

    virtual std::string GetNarrowString(int column) = 0;
    virtual void SetNarrowString(int column, const std::string& value) = 0;
    virtual std::string GetNarrowString(const std::string& name) = 0;
    virtual void SetNarrowString(const std::string& name, const std::string& value) = 0;

    virtual int64_t GetInt64(int column) = 0;
    virtual void SetInt64(int column, const int64_t& value) = 0;
    virtual int64_t GetInt64(const std::string& name) = 0;
    virtual void SetInt64(const std::string& name, const int64_t& value) = 0;

    virtual Common::Guid GetGuid(int column) = 0;
    virtual void SetGuid(int column, const Common::Guid& value) = 0;
    virtual Common::Guid GetGuid(const std::string& name) = 0;
    virtual void SetGuid(const std::string& name, const Common::Guid& value) = 0;

    virtual uint64_t GetUInt64(int column) = 0;
    virtual void SetUInt64(int column, const uint64_t& value) = 0;
    virtual uint64_t GetUInt64(const std::string& name) = 0;
    virtual void SetUInt64(const std::string& name, const uint64_t& value) = 0;

    virtual bool GetBool(int column) = 0;
    virtual void SetBool(int column, const bool& value) = 0;
    virtual bool GetBool(const std::string& name) = 0;
    virtual void SetBool(const std::string& name, const bool& value) = 0;

    virtual std::vector<uint8_t> GetBinary(int column) = 0;
    virtual void SetBinary(int column, const std::vector<uint8_t>& value) = 0;
    virtual std::vector<uint8_t> GetBinary(const std::string& name) = 0;
    virtual void SetBinary(const std::string& name, const std::vector<uint8_t>& value) = 0;

    // Seconds since 1970-01-01 00:00:00 UTC; the server converts (one query per call).
    virtual int64_t GetTime(int column) = 0;
    virtual void SetTime(int column, const int64_t& value) = 0;
    virtual int64_t GetTime(const std::string& name) = 0;
    virtual void SetTime(const std::string& name, const int64_t& value) = 0;

    // UTC with millisecond precision; the server converts (one query per call).
    virtual Common::DateTime GetDateTime(int column) = 0;
    virtual void SetDateTime(int column, const Common::DateTime& value) = 0;
    virtual Common::DateTime GetDateTime(const std::string& name) = 0;
    virtual void SetDateTime(const std::string& name, const Common::DateTime& value) = 0;

    virtual bool IsNull(int column) = 0;
    virtual void SetNull(int column) = 0;
    virtual bool IsNull(const std::string& name) = 0;
    virtual void SetNull(const std::string& name) = 0;

    // The bits of the mask (RecordsetState) that hold.
    virtual int TestState(int mask) = 0;
    virtual void Move(int offset, MoveOrigin origin) = 0;
    virtual int GetRowCount() = 0;
    virtual int GetColumnCount() = 0;
    virtual void Delete() = 0;
    virtual void Update() = 0;
    virtual void AddNew() = 0;
    // The value's bytes without copying (valid as long as the recordset) and their count, which
    // is also returned.
    virtual int GetRawValue(int column, const char** data, int* length) = 0;
    virtual Data::ColumnType GetColumnType(int column) = 0;
    virtual bool IsFieldNull(int column) = 0;
};

namespace PostgreSQL {

class PGConnection;
class TypeMap;

// Writes a text as the body of a single-quoted SQL literal for the connection (PQescapeStringConn);
// false when the text cannot be escaped.
using LiteralEscaper = std::function<bool(const std::string& text, std::string& out)>;

// A recordset over the result (which it takes over, also when construction throws) of a query
// run on the connection. The escaper writes values into the recordset's follow-up queries.
std::unique_ptr<Recordset> CreateRecordset(PGConnection& connection, PGresult* result,
                                           std::shared_ptr<TypeMap> typeMap,
                                           LiteralEscaper escaper);

}  // namespace PostgreSQL
}  // namespace CMSDB
