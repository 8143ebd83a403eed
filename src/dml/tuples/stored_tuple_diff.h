#pragma once
// The row operations that turn the v1 rows of an object's stored version into those of its new
// version: the old rows go into GetTuplesFiller, then the new rows into GetDiffFiller (which sends
// Insert and Update calls as they arrive), then DeleteRemaining sends a Delete for every old row
// nothing matched. A property row (Type 3) is the only one of its subject and predicate, so a
// change is an Update; every other row may share its subject and predicate with others (array
// elements of several arrays, own values of elements under one object subject) and is matched
// whole: kept when an equal old row exists, inserted otherwise. The updater is borrowed; one
// thread per builder.
#include "common/non_copyable.h"
#include "dml/tuples/tuple_producing_walker.h"

#include <set>
#include <vector>

namespace Dml::Tuples {

// Receives the row operations of one object update. Update rewrites every row of the tuple's
// subject and predicate; Delete removes the rows equal to it.
class TupleUpdater : public Common::NonCopyable {
public:
    virtual ~TupleUpdater() = default;
    virtual void Insert(const Tuple& tuple) = 0;
    virtual void Update(const Tuple& tuple) = 0;
    virtual void Delete(const Tuple& tuple) = 0;
};

class DiffBuilder final : public Common::NonCopyable {
public:
    explicit DiffBuilder(TupleUpdater& updater);

    TupleConsumer& GetTuplesFiller() { return OldRows; }
    TupleConsumer& GetDiffFiller() { return NewRows; }
    // Deletes the unmatched old rows in (Subject, Predicate) order, then arrival order, and
    // empties the pool; the builder may be filled again afterwards. A Delete removes every row
    // equal to it, so new rows equal to a deleted one in subject, predicate, value and value
    // type (the same element value in two arrays, say) are inserted again after the deletes.
    void DeleteRemaining();

private:
    // Subjects compare as bytes and predicates as unsigned 16-bit units, the shorter first.
    struct KeyLess {
        bool operator()(const Tuple& a, const Tuple& b) const {
            const int bySubject = a.Subject.compare(b.Subject);
            if (bySubject != 0)
                return bySubject < 0;
            return a.Predicate < b.Predicate;
        }
    };
    // Equal keys keep their arrival order: a multiset inserts at the end of the equal range.
    using Pool = std::multiset<Tuple, KeyLess>;

    class TuplesFiller final : public TupleConsumer {
    public:
        explicit TuplesFiller(Pool& pool) : Rows(pool) {}
        void Consume(const Tuple& tuple) override { Rows.insert(tuple); }

    private:
        Pool& Rows;
    };

    class DiffFiller final : public TupleConsumer {
    public:
        DiffFiller(TupleUpdater& updater, Pool& pool, std::vector<Tuple>& current)
            : Updater(updater), Rows(pool), Current(current) {}
        void Consume(const Tuple& tuple) override;

    private:
        TupleUpdater& Updater;
        Pool& Rows;
        std::vector<Tuple>& Current;
    };

    TupleUpdater& Updater;
    Pool Rows;
    std::vector<Tuple> Current;  // the new rows, for the inserts after DeleteRemaining's deletes
    TuplesFiller OldRows{Rows};
    DiffFiller NewRows{Updater, Rows, Current};
};

}  // namespace Dml::Tuples
