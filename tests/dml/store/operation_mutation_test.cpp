// Operation units arrive from other processes. Random units built from the operation vocabulary
// (kind names, near misses, fields holding any kind of value, batches inside batches) go through
// MakeOperations and, when that accepts them, run as a batch on the in-memory store: each step
// may refuse with a Common::Error, but nothing may crash or throw anything else.
#include "dml/store/memory_object_store.h"
#include "dml/store/operation_objects.h"
#include "por/unit/unit_blob.h"
#include "store_test_support.h"

#include <functional>
#include <random>

namespace OperationMutationTest {

using namespace StoreTest;
namespace Op = Dml::Operation;

class RandomOperations {
public:
    explicit RandomOperations(uint32_t seed) : Random(seed) {}

    UnitPtr Make(int depth) {
        UnitPtr unit = Pick(12) == 0 ? Value(depth) : Factory().CreateComposite();
        for (int i = Pick(3); i > 0; --i)
            unit->GetTraits().Add(Factory().CreateTrait(Por::Title("Is"), IsValue()));
        if (Pick(8) == 0)
            unit->GetTraits().Add(Factory().CreateTrait(Por::Title("Type"), Str(u"T")));
        if (Por::Util::GetValueTypeIndex(*unit) != Por::KindComposite)
            return unit;
        for (const char* field : {"ID", "Object", "Key", "Patch", "Pattern", "Options"})
            if (Pick(2) == 0)
                Set(*unit, field, Value(depth - 1));
        if (Pick(3) == 0)
            Set(*unit, "Operations", Pick(5) == 0 ? Value(depth - 1) : Operations(depth - 1));
        return unit;
    }

private:
    int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(Random); }

    static void Set(Por::Construction::Unit& composite, const char* name, UnitPtr value) {
        CompositeOf(composite).Set(
            Factory().CreateProperty(Por::Title(std::string(name)), std::move(value)));
    }

    UnitPtr IsValue() {
        static const char16_t* const names[] = {
            u"Dml::Operation::Definition",      u"Dml::Operation::CreateObject",
            u"Dml::Operation::UpdateObject",    u"Dml::Operation::DeleteObject",
            u"Dml::Operation::UpdateByPattern", u"Dml::Operation::DeleteByPattern",
            u"Dml::Operation::StoreOrUpdate",   u"Dml::Operation::StoreOrConsolidate",
            u"Dml::Operation::CreateIfNotExist", u"Dml::Operation::ConsolidateIfExists",
            u"Dml::Operation::BatchOperation",  u"Dml::Operation::batchoperation",
            u"Dml::Operation::",                u""};
        if (Pick(10) == 0)
            return U32(7);
        return Str(names[Pick(sizeof names / sizeof *names)]);
    }

    UnitPtr Operations(int depth) {
        UnitPtr array = Factory().CreateArray();
        for (int i = Pick(4); i > 0; --i)
            ArrayOf(*array).PushBack(depth > 0 ? Make(depth) : Value(0));
        return array;
    }

    // Objects with keys the store knows, keys, patterns, and values of other kinds.
    UnitPtr Value(int depth) {
        const uint32_t rank = 1 + Pick(4);
        switch (Pick(depth > 0 ? 9 : 7)) {
        case 0: return Nil();
        case 1: return Object(rank, u"o", "Colour", Str(u"red")).CopyUnit();
        case 2: return KeyOf(rank).CopyUnit();
        case 3: return Comp("Name", Str(u"o"));
        case 4: return Comp();
        case 5: return Str(u"text");
        case 6: return Guid(static_cast<uint32_t>(Pick(3)));
        case 7: return Operations(depth);
        default: return Make(depth);
        }
    }

    std::mt19937 Random;
};

void Tolerate(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error&) {
    }
}

TEST(OperationMutation, RandomUnitsAreRefusedOnlyWithCommonErrors) {
    std::unique_ptr<Dml::PatternFactory> patterns = Dml::CreateUnitMatchPatternFactory();
    for (uint32_t seed = 1; seed <= 1500; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomOperations random(seed);
        const Por::ConstUnit unit(std::shared_ptr<const Por::View::Unit>(random.Make(4)));
        std::unique_ptr<Dml::ObjectStore> store =
            Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*patterns, "");
        Tolerate([&] {
            Dml::ObjectStoreOperations operations = Op::MakeOperations(unit);
            Op::IsOperation(unit);
            Dml::ExecuteObjectStoreBatch(operations, *store);
        });
    }
}

// A batch holding a batch, `levels` deep, around one delete.
UnitPtr NestedBatch(int levels) {
    Op::DeleteObject leaf(Factory());
    Op::SetUnitField(leaf, Op::Field::Key, KeyOf(1).ShareUnit());
    UnitPtr unit = leaf.CopyBranch();
    for (int i = 0; i < levels; ++i)
        unit = WithTrait(Comp("Operations", Arr(std::move(unit))), "Is",
                         Str(Op::TypeName::BatchOperation.c_str()));
    return unit;
}

// Null when the writer or the reader refuses the unit (they share one nesting bound).
UnitPtr ReadBack(const Por::View::Unit& unit) {
    std::vector<uint8_t> blob;
    try {
        Por::Util::WriteUnitBlob(unit, blob);
        return Por::Util::UnitFromBlob(blob, Factory());
    } catch (const Common::Error&) {
        return nullptr;
    }
}

TEST(OperationMutation, TheDeepestBatchTheReaderAcceptsIsFlattened) {
    // Find the deepest nesting the blob reader lets through: what a receiver can be sent.
    int accepted = 1;
    int refused = static_cast<int>(Por::Util::MaxBlobNesting);
    ASSERT_TRUE(ReadBack(*NestedBatch(accepted)));
    ASSERT_FALSE(ReadBack(*NestedBatch(refused)));
    while (refused - accepted > 1) {
        const int middle = (accepted + refused) / 2;
        (ReadBack(*NestedBatch(middle)) ? accepted : refused) = middle;
    }
    EXPECT_GT(accepted, 100);
    const UnitPtr deepest = ReadBack(*NestedBatch(accepted));
    ASSERT_TRUE(deepest);
    EXPECT_EQ(Op::MakeOperations(Por::ConstUnit(*deepest)).size(), 1u);
}

}  // namespace OperationMutationTest
