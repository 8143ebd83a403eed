/*
 * Compares and clones tuples whose parts can be seen only while a visit lasts. A comparison nests
 * two visits: the outer one on b lends a part, and the inner one on a compares against it, giving
 * a negative, zero or positive result for a against b. CompareTuples goes through subject,
 * predicate and value and stops at the first difference. CloneTuple fills a TupleHolder through
 * the same visitor interface.
 */
#include "dml/tuples/flat_tuple.h"

#include "dml/tuples/predicate_dictionary.h"

#include <cstring>

namespace Por::Flat {

namespace {

// Tuples show their parts only during a visit, so each comparison step visits b and, while b's
// part is lent, visits a with a partner that compares a's part against it.

class LeftPredicateComparer final : public NullTupleVisitor {
public:
    explicit LeftPredicateComparer(const TuplePredicate& right) : Right(right) {}
    void OnPredicate(const TuplePredicate& left) override { Result = left.Compare(Right); }

    // A reference to a lent part, so the comparer must not outlive the visit that supplied it.
    const TuplePredicate& Right;
    int Result = 0;
};

// Stays at 0, meaning equal, when either tuple shows no predicate.
class RightPredicateComparer final : public NullTupleVisitor {
public:
    explicit RightPredicateComparer(const Tuple& left) : Left(left) {}
    void OnPredicate(const TuplePredicate& right) override {
        LeftPredicateComparer comparer(right);
        Left.VisitPredicate(comparer);
        Result = comparer.Result;
    }

    const Tuple& Left;
    int Result = 0;
};

// Type decides before length, and length before content: of two strings, "b" orders before "ab"
// because 1 < 2.
class LeftValueComparer final : public NullTupleVisitor {
public:
    LeftValueComparer(int type, const void* value, size_t length)
        : Type(type), Value(value), Length(length) {}
    void OnValue(int type, const void* value, size_t length) override {
        Seen = true;
        if (type != Type)
            Result = type < Type ? -1 : 1;
        else if (length != Length)
            Result = length < Length ? -1 : 1;
        else if (length != 0) {
            // Reached only for a non-zero length, since an empty value may come with a null
            // address, which memcmp must not get.
            const int order = std::memcmp(value, Value, length);
            Result = (order > 0) - (order < 0);
        }
    }

    int Type;
    const void* Value;
    size_t Length;
    bool Seen = false;
    int Result = 0;
};

class RightValueComparer final : public NullTupleVisitor {
public:
    explicit RightValueComparer(const Tuple& left) : Left(left) {}
    void OnValue(int type, const void* value, size_t length) override {
        Seen = true;
        LeftValueComparer comparer(type, value, length);
        Left.VisitValue(comparer);
        // Here b has a value; if a shows none, a orders first.
        Result = comparer.Seen ? comparer.Result : -1;
    }

    const Tuple& Left;
    bool Seen = false;
    int Result = 0;
};

class ValuePresence final : public NullTupleVisitor {
public:
    void OnValue(int, const void*, size_t) override { Seen = true; }
    bool Seen = false;
};

// Copies the GUID, so it can be used after the visit. It stays zero if no subject is shown.
class SubjectReader final : public NullTupleVisitor {
public:
    void OnSubject(const Common::Guid& subject) override { Subject = subject; }
    Common::Guid Subject{};
};

class CloneProcess final : public NullTupleVisitor {
public:
    explicit CloneProcess(PredicateDictionary& dictionary) : Dictionary(dictionary) {}
    void OnPredicate(const TuplePredicate& predicate) override {
        // The holder keeps the address of the dictionary's text, not a copy, which ties the
        // clone's lifetime to the dictionary.
        Result = std::make_unique<TupleHolder>(&Dictionary.Render(predicate));
    }

    PredicateDictionary& Dictionary;
    std::unique_ptr<TupleHolder> Result;
};

}  // namespace

void TupleHolder::OnValue(int valueType, const void* value, size_t length) {
    Type = valueType;
    // A null address changes the type but leaves the bytes alone, while a non-null address with
    // length 0 empties them.
    if (value != nullptr) {
        const auto* bytes = static_cast<const uint8_t*>(value);
        Value.assign(bytes, bytes + length);
    }
}

// The predicate is visited first because the holder needs its text at construction; subject and
// value are then visited into the holder itself.
std::unique_ptr<Tuple> CloneTuple(const Tuple& tuple, PredicateDictionary& dictionary) {
    CloneProcess clone(dictionary);
    tuple.VisitPredicate(clone);
    if (!clone.Result) {
        // A tuple that shows no predicate is taken to be at the object's root.
        clone.Result = std::make_unique<TupleHolder>(&dictionary.Render(HeadPredicate()));
    }
    tuple.VisitSubject(*clone.Result);
    tuple.VisitValue(*clone.Result);
    return std::unique_ptr<Tuple>(std::move(clone.Result));
}

// Compares fields as numbers because memcmp over the whole GUID would follow the byte order in
// memory. On a little-endian machine 0x100 is stored as 00 01 00 00 and would wrongly order before
// 2, stored as 02 00 00 00.
int CompareSubjects(const Common::Guid& a, const Common::Guid& b) {
    if (a.Data1 != b.Data1)
        return a.Data1 < b.Data1 ? -1 : 1;
    if (a.Data2 != b.Data2)
        return a.Data2 < b.Data2 ? -1 : 1;
    if (a.Data3 != b.Data3)
        return a.Data3 < b.Data3 ? -1 : 1;
    const int order = std::memcmp(a.Data4, b.Data4, sizeof a.Data4);
    return (order > 0) - (order < 0);
}

int CompareTuples(const Tuple& a, const Tuple& b) {
    SubjectReader left, right;
    a.VisitSubject(left);
    b.VisitSubject(right);
    if (const int order = CompareSubjects(left.Subject, right.Subject); order != 0)
        return order;

    RightPredicateComparer predicates(a);
    b.VisitPredicate(predicates);
    if (predicates.Result != 0)
        return predicates.Result;

    RightValueComparer values(a);
    b.VisitValue(values);
    if (values.Seen)
        return values.Result;
    // b showed no value, so a orders after it if a has one; otherwise the two are equal.
    ValuePresence presence;
    a.VisitValue(presence);
    return presence.Seen ? 1 : 0;
}

// Gives false for equal predicates, as a strict ordering for sorting requires.
bool IsTuplePredicateLess(const Tuple& a, const Tuple& b) {
    RightPredicateComparer predicates(a);
    b.VisitPredicate(predicates);
    return predicates.Result < 0;
}

}  // namespace Por::Flat
