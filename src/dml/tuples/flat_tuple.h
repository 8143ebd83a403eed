#pragma once
// A flat tuple is one row of an object as the tuple stores keep it: the subject (the object's
// GUID), the predicate (the path of one unit inside it), the value type (a code 0 to 33) and the
// value bytes. Tuples are read only through visitors and handed to receivers for the length of
// one call; a receiver that needs one later keeps a clone (CloneTuple). Tuples are plain values
// used by one thread at a time.
#include "common/guid.h"
#include "common/non_copyable.h"
#include "dml/tuples/predicate.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Por::Flat {

class PredicateDictionary;

// The value-type codes. A leaf value of POR kind K (0 Nil ... 16 Composite) has code K; an item
// of kind K of a searchable array has K + ItemOffset. Value bytes per code:
//   0, 16, 18, 33  empty
//   1, 19          "1" or "0"
//   2..9, 20..27   decimal text, "-" for negative values, no plus sign or leading zeros
//   10, 28         printed with "%.16g"
//   11, 29         the bytes themselves
//   12, 30         the 36 upper-case characters of the GUID text form, no braces
//   13, 31         UTF-8 of the text up to its first U+0000
//   14, 32         empty for success, else the serialized error chain
//   15             POR blob of a unit holding the (non-searchable) array, without traits
//   17             POR blob of a trait unit stored whole, value and traits
// An item that is itself an array or a composite delivers no value at all.
namespace ValueType {
inline constexpr int32_t Nil = 0;
inline constexpr int32_t Bool = 1;
inline constexpr int32_t UInt8 = 2;
inline constexpr int32_t Int8 = 3;
inline constexpr int32_t UInt16 = 4;
inline constexpr int32_t Int16 = 5;
inline constexpr int32_t UInt32 = 6;
inline constexpr int32_t Int32 = 7;
inline constexpr int32_t UInt64 = 8;
inline constexpr int32_t Int64 = 9;
inline constexpr int32_t Double = 10;
inline constexpr int32_t Blob = 11;
inline constexpr int32_t Guid = 12;
inline constexpr int32_t String = 13;
inline constexpr int32_t Error = 14;
inline constexpr int32_t Array = 15;
inline constexpr int32_t Composite = 16;
inline constexpr int32_t Unit = 17;        // a trait unit stored whole
inline constexpr int32_t ItemOffset = 18;  // NilItem = 18 ... ErrorItem = 32
inline constexpr int32_t NilItem = 18;
inline constexpr int32_t ErrorItem = 32;
inline constexpr int32_t EmptyArray = 33;  // a searchable array without items
inline constexpr int32_t None = 255;       // no value type (a holder that received no value)

inline constexpr bool IsValid(int32_t code) { return code >= Nil && code <= EmptyArray; }
inline constexpr bool IsItem(int32_t code) { return code >= NilItem && code <= ErrorItem; }
}  // namespace ValueType

class TupleVisitor : public Common::NonCopyable {
public:
    virtual void OnSubject(const Common::Guid& subject) = 0;
    virtual void OnPredicate(const TuplePredicate& predicate) = 0;
    // value may be null when length is 0.
    virtual void OnValue(int valueType, const void* value, size_t length) = 0;
};

class NullTupleVisitor : public TupleVisitor {
public:
    void OnSubject(const Common::Guid&) override {}
    void OnPredicate(const TuplePredicate&) override {}
    void OnValue(int, const void*, size_t) override {}
};

// Every tuple delivers its parts in the order subject, predicate, value, each once per Accept;
// everything delivered is valid during the call only.
class Tuple : public Common::NonCopyable {
public:
    virtual void Accept(TupleVisitor& visitor) const {
        VisitSubject(visitor);
        VisitPredicate(visitor);
        VisitValue(visitor);
    }
    virtual void VisitSubject(TupleVisitor& visitor) const = 0;
    virtual void VisitPredicate(TupleVisitor& visitor) const = 0;
    virtual void VisitValue(TupleVisitor& visitor) const = 0;
};

// A tuple over parts the caller keeps alive; only the subject is copied.
class SimpleTuple final : public Tuple {
public:
    SimpleTuple(const Common::Guid& subject, const TuplePredicate* predicate, int valueType,
                const void* value, size_t length)
        : Subject(subject), Predicate(predicate), Type(valueType), Value(value), Length(length) {}

    void VisitSubject(TupleVisitor& visitor) const override { visitor.OnSubject(Subject); }
    void VisitPredicate(TupleVisitor& visitor) const override { visitor.OnPredicate(*Predicate); }
    void VisitValue(TupleVisitor& visitor) const override { visitor.OnValue(Type, Value, Length); }

private:
    Common::Guid Subject;
    const TuplePredicate* Predicate;
    int32_t Type;
    const void* Value;
    size_t Length;
};

// A tuple that owns its value bytes, filled through its own visitor side (subject and value;
// the predicate is fixed at construction). Its predicate text belongs to a dictionary, which the
// holder must not outlive. Built empty: zero subject, type ValueType::None, no bytes.
class TupleHolder final : public Tuple, public NullTupleVisitor {
public:
    // Throws what the rendered predicate's validation throws.
    explicit TupleHolder(const std::string* predicateText) : Predicate(predicateText) {}

    void OnSubject(const Common::Guid& subject) override { Subject = subject; }
    // A null address keeps the bytes held so far.
    void OnValue(int valueType, const void* value, size_t length) override;

    void VisitSubject(TupleVisitor& visitor) const override { visitor.OnSubject(Subject); }
    void VisitPredicate(TupleVisitor& visitor) const override { visitor.OnPredicate(Predicate); }
    // An empty value is handed out as a null address.
    void VisitValue(TupleVisitor& visitor) const override {
        visitor.OnValue(Type, Value.empty() ? nullptr : Value.data(), Value.size());
    }

private:
    Common::Guid Subject{};
    RenderedPredicate Predicate;
    int32_t Type = ValueType::None;
    std::vector<uint8_t> Value;
};

// Consumes a stream of lent tuples; Process returns true to stop it, Finish tells that a walk
// ended without being stopped.
class TupleProcessor : public Common::NonCopyable {
public:
    virtual bool Process(const Tuple& tuple) = 0;
    virtual void Finish() = 0;
    // The producer found rows of this subject it cannot deliver: whatever was gathered for the
    // subject is dropped and its further tuples are ignored until the subject changes. Nothing
    // by default.
    virtual void DiscardSubject(const Common::Guid& subject) {}
};

class NullTupleProcessor : public TupleProcessor {
public:
    void Finish() override {}
};

// A source of tuples: hands each to the processor in turn; true when the processor stopped it.
class TupleCollection : public Common::NonCopyable {
public:
    virtual bool ForEach(TupleProcessor& processor) const = 0;
};

// Receives the changes between two tuple sets.
class TupleDiff : public Common::NonCopyable {
public:
    virtual void Insert(const Tuple& tuple) = 0;
    virtual void Update(const Tuple& tuple) = 0;
    virtual void Delete(const Tuple& tuple) = 0;
};

// A holder equal to the tuple, its predicate rendered through the dictionary (tokens with an
// empty text do not survive that). Lets through what the source's visits throw.
std::unique_ptr<Tuple> CloneTuple(const Tuple& tuple, PredicateDictionary& dictionary);

// Order of tuples: subjects in the order of their text forms (Data1, Data2, Data3 as numbers,
// then the Data4 bytes), then predicates, then values (type, then length, then memcmp of the
// bytes); a tuple that delivers no value orders before one that does.
int CompareTuples(const Tuple& a, const Tuple& b);
inline bool AreTuplesEqual(const Tuple& a, const Tuple& b) { return CompareTuples(a, b) == 0; }
inline bool AreTuplesDifferent(const Tuple& a, const Tuple& b) { return CompareTuples(a, b) != 0; }
// Whether a's predicate orders before b's; subjects and values are ignored.
bool IsTuplePredicateLess(const Tuple& a, const Tuple& b);

// The subject order of CompareTuples.
int CompareSubjects(const Common::Guid& a, const Common::Guid& b);

}  // namespace Por::Flat
