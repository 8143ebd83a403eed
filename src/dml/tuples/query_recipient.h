#pragma once
// Dml::SqlQueryRecipient describes the target of one report query: dialect, tuple tables, the ids
// of predicate paths and subjects, string hashing, and the Dml::ValueBindings that collect the
// values while the query renders (the text carries only placeholders; Apply hands the values to a
// Dml::ValueBindingsProcessor such as Dml::CommandParametersBinder). Stores derive their indexers
// from it; the plain class serves the v1 table, which holds texts. A recipient and its bindings
// serve one statement on one thread; bindings only grow.
#include "common/guid.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/tuples/store_names.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Data {
class Command;
}

namespace Dml {

enum class SqlDialect : int32_t {
    Sqlite = 0,      // SQLite tables with subject and predicate ids (NormTuple, NumericTuple, ...)
    SqliteV1 = 1,    // the v1 table BusinessObjects, subjects and predicates as text
    PostgreSql = 2,  // as Sqlite, placeholders by position
    MsSql = 3,       // text only: no store of the system runs it
};

// Receives the collected values: by parameter name (SQLite, "@n0", "@s0") or by 0-based
// position (PostgreSQL "$1" is position 0).
class ValueBindingsProcessor : public Common::NonCopyable {
public:
    virtual ~ValueBindingsProcessor() = default;
    virtual void SetNumber(const char* name, int64_t value) = 0;
    virtual void SetString(const char* name, const Common::String& value) = 0;
    virtual void SetNumberAt(int32_t position, int64_t value) = 0;
    virtual void SetStringAt(int32_t position, const Common::String& value) = 0;
};

// Stores each bound value and answers the placeholder the SQL carries in its place.
class ValueBindings : public Common::NonCopyable {
public:
    virtual ~ValueBindings() = default;
    virtual Common::String BindNumber(uint64_t value) = 0;
    // A decimal text ("-" for negative values) bound as BindNumber; a text that is no number
    // binds what the decimal reader makes of it (0 for none).
    virtual Common::String BindNumberText(const Common::String& text);
    virtual Common::String BindString(const Common::String& value) = 0;
    // Numbers first, then strings, each in binding order (by position for the positional forms).
    virtual void Apply(ValueBindingsProcessor& processor) const = 0;
};

// "@n<i>" and "@s<i>", each counted from 0 per kind.
class SqliteValueBindings final : public ValueBindings {
public:
    Common::String BindNumber(uint64_t value) override;
    Common::String BindString(const Common::String& value) override;
    void Apply(ValueBindingsProcessor& processor) const override;

private:
    std::vector<uint64_t> Numbers;
    std::vector<Common::String> Strings;
};

// Positions shared by numbers and strings; the placeholder of position p is "$<p + 1>".
class PostgreSQLValueBindings : public ValueBindings {
public:
    Common::String BindNumber(uint64_t value) override;
    Common::String BindString(const Common::String& value) override;
    void Apply(ValueBindingsProcessor& processor) const override;

protected:
    virtual Common::String NumberPlaceholder(uint32_t position) const;
    virtual Common::String StringPlaceholder(uint32_t position) const;
    virtual Common::String StoredString(const Common::String& value) const { return value; }

private:
    int32_t Next = 0;
    std::map<int32_t, uint64_t> Numbers;
    std::map<int32_t, Common::String> Strings;
};

// Positions as PostgreSQL; numbers are "{p}", strings "'{p}'" with every apostrophe of the
// stored text doubled, for a caller that writes the values into the text itself.
class MsSQLValueBindings final : public PostgreSQLValueBindings {
protected:
    Common::String NumberPlaceholder(uint32_t position) const override;
    Common::String StringPlaceholder(uint32_t position) const override;
    Common::String StoredString(const Common::String& value) const override;
};

// Binds the values into a prepared command: names through the command's parameter index,
// positions as they are. The command is borrowed.
class CommandParametersBinder final : public ValueBindingsProcessor {
public:
    explicit CommandParametersBinder(Data::Command* command) : Command(command) {}
    void SetNumber(const char* name, int64_t value) override;
    void SetString(const char* name, const Common::String& value) override;
    void SetNumberAt(int32_t position, int64_t value) override;
    void SetStringAt(int32_t position, const Common::String& value) override;

private:
    Data::Command* Command;
};

// How a string value is written where the tables keep hashes.
class StringHash : public Common::NonCopyable {
public:
    virtual ~StringHash() = default;
    virtual Common::String HashStringValue(const Common::String& value) const = 0;
};

class SqlQueryRecipient : public StringHash {
public:
    // Dialect SqliteV1 over the BusinessObjects table; SQLite bindings.
    explicit SqlQueryRecipient(const V1TableNames& names);
    // Dialect Sqlite over the prefixed NormTuple, NumericTuple and StringTuple; SQLite bindings.
    explicit SqlQueryRecipient(const V2TableNames& names);
    // The v2 tables for every dialect but SqliteV1, which gets no table names (statements made
    // for it fail when prepared). PostgreSQL and MS SQL get their bindings, the others SQLite's.
    SqlQueryRecipient(SqlDialect dialect, const V2TableNames& names);
    // The v2 tables, or the v1 table for SqliteV1.
    SqlQueryRecipient(SqlDialect dialect, const TupleStoreNames& names);
    ~SqlQueryRecipient() override;

    // The decimal text of Hash over the value's UTF-8 bytes.
    Common::String HashStringValue(const Common::String& value) const override;
    // True unless the dialect is SqliteV1.
    virtual bool UsesPredicateIds() const;
    // The id of a predicate path; the base throws 0x00FC0001 "DML: Method
    // 'SqlQueryRecipient::LookupPredicate' has to be implemented.".
    virtual uint32_t LookupPredicate(const std::string& path) const;
    // The id of a subject, 0 for none; the base throws as LookupPredicate does.
    virtual uint32_t LookupSubject(const Common::Guid& subject) const;
    // Whether the numeric table's values are bound and compared as numbers (base: false).
    virtual bool UsesNumericValues() const;
    // Whether string and GUID values of the numeric table are hashes (base: false).
    virtual bool HashesStringValues() const;
    // Asked before a comparison or a sort on the predicate; false drops a sort key (base: true).
    virtual bool RequestOrdering(uint32_t valueType, const std::string& path) const;
    // The SQLite index choice of a predicate-id text: 0 for id 1 ("^Is"), 2 for the ids of the
    // built-in predicates with an index of their own (6, 16, 17, 25, 39, 40, 41), else 1.
    virtual int GetPredicateIndexHint(const Common::String& predicateId) const;
    // Base: h ^= byte + 0x9E3779B9 + (h << 6) + (h >> 2) from h = 0 over the bytes.
    virtual uint64_t Hash(const void* bytes, size_t length) const;

    SqlDialect GetDialect() const { return Dialect; }
    const Common::String& GetNormTable() const { return NormTable; }
    const Common::String& GetNumericTable() const { return NumericTable; }
    const Common::String& GetStringTable() const { return StringTable; }
    std::shared_ptr<ValueBindings> GetValueBindings() const { return Bindings; }

private:
    SqlDialect Dialect;
    Common::String NormTable;
    Common::String NumericTable;
    Common::String StringTable;
    std::shared_ptr<ValueBindings> Bindings;
};

// The v1 subject text of an object's part: the GUID text, "-" and the part's number; the root
// is part "0".
std::string MakeSubject(const Common::Guid& object, const std::string& part);
std::string MakeRootSubject(const Common::Guid& object);
// The SQLite GLOB pattern that matches exactly the texts MakeRootSubject makes (the GUID's
// upper-case text and "-0").
std::string RootSubjectGlob();

}  // namespace Dml
