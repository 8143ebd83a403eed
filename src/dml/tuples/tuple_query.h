#pragma once
// A tuple query says which subjects a report asks for, in terms of the tuple tables: variables
// (rows of a tuple table), constraints on their columns whose values are bound into the
// recipient's bindings when first rendered, result variables, sort keys, paging and a count flag.
// SubjectsToSQL and TuplesToSQL render it; the text holds placeholders and sub-query texts this
// code made, never a value. The builder owns the variables, each variable its constraints; the
// query only points at variables. One thread: rendering writes the recipient's bindings.
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/tuples/query_recipient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Dml::Tuples {

class TupleVariable;
class QueryRegistry;

enum class Column { Subject, Predicate, Value, ValueType };

// Value-type classes of the flat tuple codes; 255 (no value type) is in none.
bool IsHashedValueType(uint32_t valueType);   // 12, 13, 30, 31
bool IsDoubleValueType(uint32_t valueType);   // 10, 28
bool IsIntegerValueType(uint32_t valueType);  // 1 to 9, 19 to 27
inline constexpr uint32_t NoValueType = 255;
inline constexpr uint32_t DoubleValueType = 10;

// A value a constraint compares with; bound once, at its first rendering.
struct ConstraintParameter {
    enum Kind : int32_t {
        NumberParameter = 0,      // Text, bound with BindNumberText
        StringParameter = 1,      // Text, bound with BindString
        LiteralParameter = 2,     // Text, an SQL text this code made, put in unchanged
        NumberListParameter = 3,  // Items, each bound as a number, joined with ", "
        StringListParameter = 4,  // Items, each bound as a string, joined with ", "
    };

    // The placeholder text (or list of them); binds on the first call only.
    const Common::String& Render();

    int32_t ParameterKind = NumberParameter;
    Common::String Text;
    std::vector<Common::String> Items;
    std::shared_ptr<ValueBindings> Bindings;
    Common::String Rendered;
    bool IsRendered = false;
};

class SymbolRegistry : public Common::NonCopyable {
public:
    virtual ~SymbolRegistry() = default;
    virtual Common::String GetAlias(const TupleVariable& variable) const = 0;
};

class TupleConstraint : public Common::NonCopyable {
public:
    virtual ~TupleConstraint() = default;
    virtual void RegisterFromOwner(QueryRegistry& registry) = 0;
    virtual void RegisterFromOther(QueryRegistry& registry) = 0;
    virtual Common::String RenderLeft(const SymbolRegistry& symbols) const = 0;
    // Binds the constraint's parameter on its first rendering.
    virtual Common::String RenderRight(const SymbolRegistry& symbols) = 0;
    virtual Common::String Compose(const Common::String& left,
                                   const Common::String& right) const = 0;
    virtual int GetIndexPreference(const SqlQueryRecipient& recipient) const = 0;
};

// A sequence of strings, walked from a begin iterator to an end iterator.
class StringIterator : public Common::NonCopyable {
public:
    virtual ~StringIterator() = default;
    virtual Common::String Current() const = 0;
    virtual void MoveNext() = 0;
    virtual bool Equals(const StringIterator& other) const = 0;
};

// Every string from current up to end, in order.
std::vector<Common::String> CollectStrings(StringIterator& current, const StringIterator& end);

class TupleVariable : public Common::NonCopyable {
public:
    using ValueConverter = std::function<Common::String(const Common::String&)>;

    // Over an iterator of a container of Common::String; the begin side may convert each text.
    template <typename Iterator>
    class StringIteratorAdapter final : public StringIterator {
    public:
        explicit StringIteratorAdapter(Iterator position, ValueConverter converter = {})
            : Position(position), Converter(std::move(converter)) {}
        Common::String Current() const override {
            return Converter ? Converter(*Position) : Common::String(*Position);
        }
        void MoveNext() override { ++Position; }
        bool Equals(const StringIterator& other) const override {
            const auto* same = dynamic_cast<const StringIteratorAdapter*>(&other);
            return same != nullptr && same->Position == Position;
        }

    private:
        Iterator Position;
        ValueConverter Converter;
    };

    // A row of the predicate given as text (the v1 table) or as its id; the predicate constraint
    // is the variable's first.
    TupleVariable(std::shared_ptr<ValueBindings> bindings, const std::string& predicatePath,
                  SqlDialect dialect);
    TupleVariable(std::shared_ptr<ValueBindings> bindings, uint32_t predicateId,
                  SqlDialect dialect);
    // A row of any predicate of the table that holds every tuple: the variable stands for every
    // stored subject, whatever its predicates.
    struct AnySubject {};
    TupleVariable(std::shared_ptr<ValueBindings> bindings, AnySubject, SqlDialect dialect);
    ~TupleVariable() override;

    void SetNumericValues() { NumericValues = true; }
    void SetStringHasher(const StringHash& hasher) { StringHasher = &hasher; }
    void SetOrdered() { Ordered = true; }
    bool HasNumericValues() const { return NumericValues; }
    bool IsStringValue() const { return StringValue; }
    bool IsOrdered() const { return Ordered; }
    bool IsAnySubject() const { return AnySubjectRow; }
    uint32_t GetValueType() const { return ValueType; }
    // Whether value lists are bound as strings rather than numbers.
    bool BindsValuesAsText() const;
    // The hasher's HashStringValue for a hashed value type when a hasher is set, else identity.
    ValueConverter GetValueConverter() const;
    // Type 0 changes nothing; any other sets the type, whether the value is a string, and
    // requires the column ValueType to equal it.
    void SetValueType(uint32_t valueType);

    // Value tests; each sets the value type first.
    void EqualValue(const Common::String& value, uint32_t valueType);
    void Less(const Common::String& value, uint32_t valueType);
    void LessEqual(const Common::String& value, uint32_t valueType);
    void Greater(const Common::String& value, uint32_t valueType);
    void GreaterEqual(const Common::String& value, uint32_t valueType);
    // Patterns are used as given: no escape character is added to the value.
    void Like(const Common::String& value, uint32_t valueType);
    void InsensitiveLike(const Common::String& value, uint32_t valueType);
    // Either of the column value and the given value is a prefix of the other.
    void DirectRelative(const Common::String& value, uint32_t valueType);
    // The column value is a prefix of the given value.
    void DirectParents(const Common::String& value, uint32_t valueType);

    void In(Column column, const std::vector<Common::String>& values, bool asNumbers);
    void NotIn(Column column, const std::vector<Common::String>& values, bool asNumbers);
    // The subject is not among those the sub-query (an SQL text made by SubjectsToSQL) returns.
    void SubjectNotIn(const Common::String& sql);
    // Both rows belong to the same subject.
    void JoinOnSubject(TupleVariable& other);

    // 1 without constraints; else the lowest preference of the own constraints when it is 0 or
    // less, otherwise the highest (both counted from 1).
    int GetIndexPreference(const SqlQueryRecipient& recipient) const;
    const std::vector<TupleConstraint*>& GetOwnConstraints() const { return OwnConstraints; }
    const std::vector<TupleConstraint*>& GetForeignConstraints() const {
        return ForeignConstraints;
    }

private:
    friend class MutualTupleConstraint;

    void AddSingle(Column column, const Common::String& format,
                   std::shared_ptr<ConstraintParameter> parameter);
    void Compare(const Common::String& op, const Common::String& value, uint32_t valueType);
    void Match(const Common::String& format, const Common::String& value, uint32_t valueType);
    std::shared_ptr<ConstraintParameter> MakeParameter(int32_t kind, const Common::String& text);
    void ListConstraint(Column column, const Common::String& format,
                        const std::vector<Common::String>& values, bool asNumbers);

    std::vector<TupleConstraint*> ForeignConstraints;
    std::vector<TupleConstraint*> OwnConstraints;
    bool StringValue = false;
    bool AnySubjectRow = false;
    bool Ordered = false;
    std::vector<std::shared_ptr<TupleConstraint>> HeldConstraints;
    uint32_t ValueType = NoValueType;
    const StringHash* StringHasher = nullptr;
    bool NumericValues = false;
    std::shared_ptr<ValueBindings> Bindings;
    SqlDialect Dialect;
};

class TupleQuery : public Common::NonCopyable {
public:
    struct SortKey {
        TupleVariable* Variable;
        bool Descending;
        Common::String Cast;  // "CAST({0} AS ...)" or empty
    };

    explicit TupleQuery(const SqlQueryRecipient& recipient);

    void AddResultVariable(TupleVariable& variable) { ResultVariables.push_back(&variable); }
    // MS SQL cannot fetch 0 rows, so its limit 0 is kept as 1.
    void SetLimits(uint32_t limit, uint32_t offset);
    void SetCountOnly(bool countOnly) { CountOnly = countOnly; }
    void OrderByInteger(TupleVariable& variable, bool descending);
    void OrderByDouble(TupleVariable& variable, bool descending);
    void OrderByValue(TupleVariable& variable, bool descending);

    // The distinct subjects that satisfy the constraints. Throws 0x00FC0014 "DML: Tuple query
    // is invalid." before binding anything when the query has no result variable.
    Common::String SubjectsToSQL() const;
    // Every tuple row of those subjects, sorted and paged, or their count (for the v1 table the
    // subjects alone). Limit and offset are bound anew on every call. Throws as SubjectsToSQL.
    Common::String TuplesToSQL() const;

    const SqlQueryRecipient& GetRecipient() const { return *Recipient; }
    const std::vector<TupleVariable*>& GetResultVariables() const { return ResultVariables; }
    const std::vector<SortKey>& GetSortKeys() const { return SortKeys; }
    uint32_t GetLimit() const { return Limit; }
    uint32_t GetOffset() const { return Offset; }
    bool IsCountOnly() const { return CountOnly; }

private:
    std::vector<SortKey> SortKeys;
    std::vector<TupleVariable*> ResultVariables;
    const SqlQueryRecipient* Recipient;
    uint32_t Limit = 0xFFFFFFFF;
    uint32_t Offset = 0;
    bool CountOnly = false;
};

}  // namespace Dml::Tuples
