#include "dml/tuples/tuple_diff.h"

#include "common/assertion.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace Por::Flat {

namespace {

class LastTokenKind final : public NullTupleVisitor, private TokenProcessor {
public:
    // 0 when the predicate has no token.
    int32_t Kind = 0;
    void OnPredicate(const TuplePredicate& predicate) override { predicate.ForLastToken(*this); }

private:
    bool Process(const PredicateToken& token, bool) override {
        Kind = token.GetType();
        return true;
    }
};

class ValueCode final : public NullTupleVisitor {
public:
    int32_t Code = ValueType::None;
    void OnValue(int code, const void*, size_t) override { Code = code; }
};

// Trait tuples and the items (and empty-array markers) of searchable arrays may share their
// predicate with others; every other tuple, the root's own included, holds its predicate alone.
bool IsMultiValued(const Tuple& tuple) {
    LastTokenKind last;
    tuple.VisitPredicate(last);
    if (last.Kind == TokenType::Trait)
        return true;
    if (last.Kind != TokenType::Property)
        return false;
    ValueCode value;
    tuple.VisitValue(value);
    return value.Code >= ValueType::NilItem && value.Code <= ValueType::EmptyArray;
}

struct StoredTuple {
    std::unique_ptr<Tuple> Copy;
    bool Multi;
    bool Matched;
};

class StoredTupleFiller final : public NullTupleProcessor {
public:
    StoredTupleFiller(std::vector<StoredTuple>& pool, PredicateDictionary& dictionary)
        : Pool(pool), Dictionary(dictionary) {}
    bool Process(const Tuple& tuple) override {
        std::unique_ptr<Tuple> copy = CloneTuple(tuple, Dictionary);
        const bool multi = IsMultiValued(*copy);
        Pool.push_back(StoredTuple{std::move(copy), multi, false});
        return false;
    }

private:
    std::vector<StoredTuple>& Pool;
    PredicateDictionary& Dictionary;
};

// Matches each new tuple against the stored copies. The pool is sorted by predicate (stably, so
// equal predicates keep their arrival order); the multi-valued copies are also indexed in full
// tuple order, so an exact match is a bisection too. A matched copy is only flagged: nothing
// moves while the match runs.
class NewTupleMatcher final : public NullTupleProcessor {
public:
    NewTupleMatcher(TupleDiff& diff, std::vector<StoredTuple>& pool) : Diff(diff), Pool(pool) {
        for (uint32_t i = 0; i < Pool.size(); ++i)
            if (Pool[i].Multi)
                Exact.push_back(i);
        std::stable_sort(Exact.begin(), Exact.end(), [this](uint32_t a, uint32_t b) {
            return CompareTuples(*Pool[a].Copy, *Pool[b].Copy) < 0;
        });
    }

    bool Process(const Tuple& tuple) override {
        if (IsMultiValued(tuple))
            MatchExactly(tuple);
        else
            MatchByPredicate(tuple);
        return false;
    }

private:
    void MatchExactly(const Tuple& tuple) {
        auto it = std::lower_bound(Exact.begin(), Exact.end(), &tuple,
                                   [this](uint32_t entry, const Tuple* wanted) {
                                       return CompareTuples(*Pool[entry].Copy, *wanted) < 0;
                                   });
        for (; it != Exact.end() && AreTuplesEqual(*Pool[*it].Copy, tuple); ++it) {
            if (!Pool[*it].Matched) {
                Pool[*it].Matched = true;
                return;
            }
        }
        Diff.Insert(tuple);
    }

    // Only single-valued copies are candidates: a property that was a searchable array and is now
    // a scalar inserts the scalar, and its items are deleted.
    void MatchByPredicate(const Tuple& tuple) {
        auto first = std::partition_point(Pool.begin(), Pool.end(), [&](const StoredTuple& entry) {
            return IsTuplePredicateLess(*entry.Copy, tuple);
        });
        StoredTuple* candidate = nullptr;
        size_t candidates = 0;
        for (auto it = first; it != Pool.end() && !IsTuplePredicateLess(tuple, *it->Copy); ++it) {
            if (it->Multi || it->Matched)
                continue;
            if (candidate == nullptr)
                candidate = &*it;
            ++candidates;
        }
        if (candidate == nullptr) {
            Diff.Insert(tuple);
            return;
        }
        if (candidates != 1)
            Common::ReportAssertion("std::distance(range.first, range.second) == 1", __FILE__,
                                    __LINE__);
        candidate->Matched = true;
        if (AreTuplesDifferent(*candidate->Copy, tuple))
            Diff.Update(tuple);
    }

    TupleDiff& Diff;
    std::vector<StoredTuple>& Pool;
    std::vector<uint32_t> Exact;
};

}  // namespace

void BuildTuplesDiff(const TupleCollection& stored, const TupleCollection& current,
                     TupleDiff& diff, PredicateDictionary* dictionary) {
    std::vector<StoredTuple> pool;
    StoredTupleFiller filler(pool, *dictionary);
    stored.ForEach(filler);
    // Stable: stored tuples of one predicate stay in the order they arrived.
    std::stable_sort(pool.begin(), pool.end(), [](const StoredTuple& a, const StoredTuple& b) {
        return IsTuplePredicateLess(*a.Copy, *b.Copy);
    });

    NewTupleMatcher matcher(diff, pool);
    current.ForEach(matcher);

    for (const StoredTuple& entry : pool)
        if (!entry.Matched)
            diff.Delete(*entry.Copy);
}

}  // namespace Por::Flat
