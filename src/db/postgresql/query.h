#pragma once
// Query objects: one SQL text with placeholders "$1", "$2", ... and the parameters that fill them,
// run by a PostgreSQL connection either with the parameters sent apart from the text
// (ExecuteParameterized) or written into it as literals (ExecuteInlined). Parameters never
// change once made, so parameter lists share them; a query is built and run by one thread.
#include "common/non_copyable.h"
#include "common/string.h"
#include "db/postgresql/type_map.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

namespace CMSDB {
class Recordset;
}

namespace CMSDB::PostgreSQL {

class QueryParameter : public Common::NonCopyable {
public:
    // The bytes sent; null means SQL NULL.
    virtual const char* Value() const = 0;
    // The server type's OID; 0 lets the server infer it.
    virtual uint32_t Type() const = 0;
    virtual int32_t Length() const = 0;
    // 0 text, 1 binary.
    virtual int32_t Format() const = 0;
    // Inlined into a statement as a quoted literal of no type, which the server reads as the
    // type its place asks for (a parameter of type 0 is sent apart the same way).
    virtual bool IsUntypedLiteral() const { return false; }
};

using ParameterList = std::vector<std::shared_ptr<QueryParameter>>;

// SQL NULL.
class NullParameter : public QueryParameter {
public:
    const char* Value() const override { return nullptr; }
    uint32_t Type() const override { return 0; }
    int32_t Length() const override { return 0; }
    int32_t Format() const override { return 0; }
};

// The text NULL of no type: NULL when sent apart, the bare word NULL when inlined.
class EmptyParameter : public NullParameter {
public:
    const char* Value() const override;
    int32_t Length() const override { return 4; }
};

// A text value (UTF-8 bytes, NUL-terminated when sent).
class StringParameter : public NullParameter {
public:
    // Raises 0xE60003 when the text cannot be converted to UTF-8.
    StringParameter(const Common::String& text, uint32_t oid);
    StringParameter(const std::string& text, uint32_t oid);
    StringParameter(std::string&& text, uint32_t oid);

    const char* Value() const override { return Text.c_str(); }
    uint32_t Type() const override { return Oid; }
    int32_t Length() const override { return static_cast<int32_t>(Text.size()); }

private:
    std::string Text;
    uint32_t Oid;
};

// A truth value as "1" or "0" of no type: a boolean column and a bit column both read it.
class TruthParameter : public NullParameter {
public:
    explicit TruthParameter(bool value) : Text(value ? "1" : "0") {}
    const char* Value() const override { return Text; }
    int32_t Length() const override { return 1; }
    bool IsUntypedLiteral() const override { return true; }

private:
    const char* Text;
};

// Bytes sent in binary format; no bytes is SQL NULL (Value() is null).
class BinaryParameter : public QueryParameter {
public:
    BinaryParameter(const std::vector<uint8_t>& bytes, uint32_t oid);
    BinaryParameter(const void* data, int length, uint32_t oid);

    const char* Value() const override;
    uint32_t Type() const override { return Oid; }
    int32_t Length() const override { return Size; }
    int32_t Format() const override { return 1; }

private:
    std::vector<uint8_t> Bytes;
    int32_t Size;
    uint32_t Oid;
};

class Query : public Common::NonCopyable {
public:
    virtual std::string Text() = 0;
    // A copy of the list; entry i fills the placeholder $i+1.
    virtual ParameterList Parameters() = 0;
    // The query's own list, for inlining; only ParameterizedQuery has one (the other kinds
    // raise 0x007F0065 "Not implemented.").
    virtual ParameterList& ParametersRef() = 0;
    // The text kept by a query whose text is fixed, lent for as long as the query lives; null
    // for the kinds that build their text in Text().
    virtual const std::string* StoredText() const { return nullptr; }
};

// A fixed text without parameters.
class StringQuery : public Query {
public:
    explicit StringQuery(std::string text) : SqlText(std::move(text)) {}
    std::string Text() override { return SqlText; }
    ParameterList Parameters() override { return {}; }
    ParameterList& ParametersRef() override;
    const std::string* StoredText() const override { return &SqlText; }

private:
    std::string SqlText;
};

// A text whose parameters are set by placeholder index (0 fills $1), at most 20000 of them.
class ParameterizedQuery : public Query {
public:
    explicit ParameterizedQuery(std::string text) : SqlText(std::move(text)) {}

    std::string Text() override { return SqlText; }
    // The list cut or padded with empty entries to one past the highest index set.
    ParameterList Parameters() override;
    ParameterList& ParametersRef() override;
    const std::string* StoredText() const override { return &SqlText; }

    // Raises 0x007F0065 "Query parameter index '{0}' out of range 1-20000." for an index
    // (taken as unsigned) above 19999 and then leaves the query unchanged.
    void Add(int index, const std::shared_ptr<QueryParameter>& parameter);
    void AddEmpty(int index);
    // Empties every entry; the list keeps its length.
    void Clear();

private:
    void Trim();

    std::string SqlText;
    ParameterList List;
    int32_t Used = 0;
};

// The values of a recordset's row edit, by column; INSERT and UPDATE texts are built from them.
// Text() appends the values to the collected parameters each time it runs, so a connection
// calls Text() once and then Parameters().
class ParametersCollector : public Query {
public:
    ParameterList Parameters() override { return Collected; }
    ParameterList& ParametersRef() override;

    // A column that already has a value keeps its first one.
    void AddColumn(int column, const std::shared_ptr<QueryParameter>& value);
    bool HasColumns() const { return !Columns.empty(); }

protected:
    ParametersCollector(Recordset& owner, std::string table)
        : Owner(owner), Table(std::move(table)) {}
    // Appends the value and answers its placeholder ("$1" for the first).
    std::string AddParameter(const std::shared_ptr<QueryParameter>& value);

    std::map<int, std::shared_ptr<QueryParameter>> Columns;
    ParameterList Collected;
    Recordset& Owner;
    std::string Table;
};

// "INSERT INTO <table>(<names>) VALUES (<placeholders>)".
class InsertQuery : public ParametersCollector {
public:
    InsertQuery(Recordset& owner, const std::string& table) : ParametersCollector(owner, table) {}
    std::string Text() override;
};

// "UPDATE <table> SET <name> = <placeholder>,... <condition>".
class UpdateQuery : public ParametersCollector {
public:
    UpdateQuery(Recordset& owner, const std::string& table, std::string condition)
        : ParametersCollector(owner, table), Condition(std::move(condition)) {}
    std::string Text() override;

private:
    std::string Condition;
};

// The timestamp that many seconds after 1970-01-01 00:00:00; its maker appends the count as a
// bigint parameter.
class ConvertToSecondsQuery : public Query {
public:
    std::string Text() override;
    ParameterList Parameters() override { return List; }
    ParameterList& ParametersRef() override;
    void Append(const std::shared_ptr<QueryParameter>& parameter) { List.push_back(parameter); }

private:
    ParameterList List;
};

// As ConvertToSecondsQuery, in milliseconds.
class ConvertToMillisecondsQuery : public Query {
public:
    std::string Text() override;
    ParameterList Parameters() override { return List; }
    ParameterList& ParametersRef() override;
    void Append(const std::shared_ptr<QueryParameter>& parameter) { List.push_back(parameter); }

private:
    ParameterList List;
};

// A double as parameter text: the shortest decimal that reads back the same double, or the
// server's words NaN, Infinity and -Infinity.
std::string DoubleParameterText(double value);

// Writes the parameters into the text as SQL literals for the connection, in one pass from left
// to right: "$N" (the whole run of digits) becomes the literal of entry N-1; a "$" not followed
// by a digit is passed over. Replacement stops, leaving the rest unchanged, at $0, at a number
// above the list's length and at an empty entry. A value the connection cannot escape (text
// that is not valid in the server's encoding, or no connection to escape with) raises 0x007F0065
// naming the parameter: no half-written statement is ever returned. Inserted literals are never
// searched again.
std::string InlineParameters(PGconn* connection, const TypeMap& types, const std::string& text,
                             const ParameterList& parameters);

}  // namespace CMSDB::PostgreSQL
