/*
 * Checks how tuples are ordered, compared for equality, visited and cloned. A table of pairs runs
 * through the comparison functions in both directions and again through clones made with a
 * PredicateDictionary, so a tuple over rendered text and its clone must give the same answers.
 * VisitRecorder turns the visitor callbacks into plain fields that the tests can compare.
 * RenderedPredicate and SimpleTuple are given pointers to the test's own strings and predicates,
 * which are therefore declared first and outlive them.
 */
#include "dml/tuples/flat_tuple.h"

#include "dml/tuples/predicate_dictionary.h"
#include "predicate_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Por::Flat::SimpleTuple;
using Por::Flat::TupleHolder;
using TupleTests::Sign;

// Sets the first and the last field and leaves the rest zero, so two GUIDs can be made to differ
// at either end of the comparison.
Common::Guid MakeGuid(uint32_t data1, uint8_t lastByte = 0) {
    Common::Guid guid{};
    guid.Data1 = data1;
    guid.Data4[7] = lastByte;
    return guid;
}

// Records the order of the visit calls and the value.
class VisitRecorder final : public Por::Flat::TupleVisitor {
public:
    explicit VisitRecorder(Por::Flat::PredicateDictionary& dictionary) : Dictionary(dictionary) {}
    void OnSubject(const Common::Guid& subject) override {
        Calls += "s";
        Subject = subject;
    }
    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        Calls += "p";
        // The text is copied while the call runs, so the recorder does not depend on how long the
        // predicate lives.
        Predicate = Dictionary.Render(predicate);
    }
    void OnValue(int type, const void* value, size_t length) override {
        Calls += "v";
        Type = type;
        // Kept apart from Bytes, because a null value and a non-null value of length 0 both leave
        // an empty string there.
        Null = value == nullptr;
        Bytes.assign(static_cast<const char*>(value), length);
    }

    Por::Flat::PredicateDictionary& Dictionary;
    std::string Calls;
    Common::Guid Subject{};
    std::string Predicate;
    int Type = -1;
    bool Null = false;
    std::string Bytes;
};

TEST(FlatTuple, TuplesOrderBySubjectPredicateAndValue) {
    struct Side {
        Common::Guid Subject;
        std::string Predicate;
        int Type;
        std::string Value;
    };
    const Common::Guid one = MakeGuid(1), two = MakeGuid(2);
    Common::Guid oneHigh = MakeGuid(1, 0xFF);
    // With the last byte 0xFF and Data2 0xFFFF, this GUID is higher than `two` in the later fields
    // and lower in Data1 alone, so its row fails if a later field is given more weight.
    oneHigh.Data2 = 0xFFFF;
    Common::Guid oneData4 = MakeGuid(1);
    // Set against MakeGuid(1, 2), whose Data4 is 0,...,2 while this one is 1,...,0. The first byte
    // decides, 0 before 1; reading the eight bytes as one little-endian number would turn the
    // order round.
    oneData4.Data4[0] = 1;
    // Expected is the sign of A compared with B. Values are not compared as numbers: "9" precedes
    // "10" because it has one character against two, and for the same reason "7" precedes "-5". A
    // lower type wins before length is looked at, so type 8 with "10" precedes type 13 with "1".
    const struct {
        Side A, B;
        int Expected;
    } cases[] = {
        {{one, ".N", 8, "9"}, {one, ".N", 8, "10"}, -1},  // shorter text first
        {{one, ".N", 9, "7"}, {one, ".N", 9, "-5"}, -1},
        {{one, ".N", 8, "10"}, {one, ".N", 13, "1"}, -1},  // type before bytes
        {{one, ".N", 13, "ab"}, {one, ".N", 13, "ac"}, -1},
        {{one, ".N", 13, "ab"}, {one, ".N", 13, "ab"}, 0},
        {{one, ".N", 0, ""}, {one, ".N", 0, ""}, 0},
        {{one, ".A", 13, "z"}, {one, ".B", 13, "a"}, -1},  // predicate before value
        {{one, ".B", 13, "a"}, {one, ".A^Is", 13, "a"}, 1},
        {{oneHigh, ".Z", 13, "z"}, {two, ".A", 0, ""}, -1},   // Data1 decides first
        {{one, ".N", 1, "1"}, {oneData4, ".N", 1, "1"}, -1},  // then the Data4 bytes in order
        {{MakeGuid(1, 2), ".N", 1, "1"}, {oneData4, ".N", 1, "1"}, -1},
    };
    Por::Flat::PredicateDictionary dictionary;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.A.Predicate + "=" + c.A.Value + " vs " + c.B.Predicate + "=" + c.B.Value);
        const Por::Flat::RenderedPredicate pa(&c.A.Predicate), pb(&c.B.Predicate);
        const SimpleTuple a(c.A.Subject, &pa, c.A.Type, c.A.Value.data(), c.A.Value.size());
        const SimpleTuple b(c.B.Subject, &pb, c.B.Type, c.B.Value.data(), c.B.Value.size());
        EXPECT_EQ(Sign(Por::Flat::CompareTuples(a, b)), c.Expected);
        // Swapping the sides must flip the sign, as a sort over these tuples relies on it.
        EXPECT_EQ(Sign(Por::Flat::CompareTuples(b, a)), -c.Expected);
        EXPECT_EQ(Por::Flat::AreTuplesEqual(a, b), c.Expected == 0);
        EXPECT_EQ(Por::Flat::AreTuplesDifferent(a, b), c.Expected != 0);
        // Clones hold the same parts, so they order the same way.
        const auto ca = Por::Flat::CloneTuple(a, dictionary),
                   cb = Por::Flat::CloneTuple(b, dictionary);
        EXPECT_EQ(Sign(Por::Flat::CompareTuples(*ca, *cb)), c.Expected);
        EXPECT_TRUE(Por::Flat::AreTuplesEqual(*ca, a));
        // This order looks at the predicate alone: for the rows where both sides have ".N" it is
        // false, even where the values or subjects differ.
        EXPECT_EQ(Por::Flat::IsTuplePredicateLess(a, b), pa.Compare(pb) < 0);
    }
}

TEST(FlatTuple, VisitsDeliverSubjectPredicateValueOnce) {
    Por::Flat::PredicateDictionary dictionary;
    const std::string path = ".Parent^Is", value = "Dovo";
    const Por::Flat::RenderedPredicate predicate(&path);
    const SimpleTuple simple(MakeGuid(7), &predicate, 13, value.data(), value.size());
    const auto clone = Por::Flat::CloneTuple(simple, dictionary);
    // The casts give both elements one pointer type, which the braced list needs for its
    // deduction.
    for (const Por::Flat::Tuple* tuple : {static_cast<const Por::Flat::Tuple*>(&simple),
                                          static_cast<const Por::Flat::Tuple*>(clone.get())}) {
        VisitRecorder recorder(dictionary);
        tuple->Accept(recorder);
        // One string checks the order and the number of calls together: a repeated or missing
        // callback would change it.
        EXPECT_EQ(recorder.Calls, "spv");
        EXPECT_EQ(recorder.Subject, MakeGuid(7));
        EXPECT_EQ(recorder.Predicate, path);
        EXPECT_EQ(recorder.Type, 13);
        EXPECT_EQ(recorder.Bytes, value);
    }
}

TEST(FlatTuple, HoldersStartEmptyAndKeepEmptyValuesNull) {
    Por::Flat::PredicateDictionary dictionary;
    const Por::Flat::HeadPredicate head;
    // The holder gets the address of the string that Render returns, so the dictionary has to
    // outlive the holder.
    TupleHolder empty(&dictionary.Render(head));
    VisitRecorder fresh(dictionary);
    empty.Accept(fresh);
    EXPECT_EQ(fresh.Type, Por::Flat::ValueType::None);
    EXPECT_TRUE(fresh.Null);
    EXPECT_EQ(fresh.Subject, Common::Guid{});

    const std::string path = ".Items";
    const Por::Flat::RenderedPredicate predicate(&path);
    const SimpleTuple emptyArray(MakeGuid(3), &predicate, Por::Flat::ValueType::EmptyArray, nullptr,
                                 0);
    const auto clone = Por::Flat::CloneTuple(emptyArray, dictionary);
    VisitRecorder cloned(dictionary);
    clone->Accept(cloned);
    EXPECT_EQ(cloned.Type, Por::Flat::ValueType::EmptyArray);
    // The clone must not replace the null pointer with a pointer to zero bytes, since visitors can
    // see the difference.
    EXPECT_TRUE(cloned.Null);
    EXPECT_TRUE(cloned.Bytes.empty());
    EXPECT_TRUE(Por::Flat::AreTuplesEqual(*clone, emptyArray));
}

// A clone's predicate is rebuilt from dictionary tokens, and the empty token between the two dots
// of ".a..b" is dropped on the way. The clone therefore reads ".a.b" and no longer equals its
// source: clone equality holds only for paths without empty tokens.
TEST(FlatTuple, ClonesLoseEmptyTokens) {
    Por::Flat::PredicateDictionary dictionary;
    const std::string path = ".a..b";
    const Por::Flat::RenderedPredicate predicate(&path);
    const SimpleTuple tuple(MakeGuid(1), &predicate, 1, "1", 1);
    const auto clone = Por::Flat::CloneTuple(tuple, dictionary);
    EXPECT_TRUE(Por::Flat::AreTuplesDifferent(*clone, tuple));
    VisitRecorder recorder(dictionary);
    clone->Accept(recorder);
    EXPECT_EQ(recorder.Predicate, ".a.b");
}

TEST(FlatTuple, TuplesWithoutValueOrderFirst) {
    class NoValue final : public Por::Flat::Tuple {
    public:
        explicit NoValue(const Por::Flat::TuplePredicate& predicate) : Predicate(predicate) {}
        void VisitSubject(Por::Flat::TupleVisitor& v) const override {
            v.OnSubject(Common::Guid{});
        }
        void VisitPredicate(Por::Flat::TupleVisitor& v) const override { v.OnPredicate(Predicate); }
        // Makes no OnValue call, so a comparison has to cope with a side that never reports a type
        // or bytes.
        void VisitValue(Por::Flat::TupleVisitor&) const override {}
        const Por::Flat::TuplePredicate& Predicate;
    };
    const std::string path = ".Items";
    const Por::Flat::RenderedPredicate predicate(&path);
    const NoValue a(predicate), b(predicate);
    // Subject and predicate equal those of `a`, which leaves the missing value to decide: it comes
    // even before Nil.
    const SimpleTuple nil(Common::Guid{}, &predicate, Por::Flat::ValueType::Nil, nullptr, 0);
    EXPECT_EQ(Por::Flat::CompareTuples(a, b), 0);
    EXPECT_LT(Por::Flat::CompareTuples(a, nil), 0);
    EXPECT_GT(Por::Flat::CompareTuples(nil, a), 0);
}

}  // namespace
