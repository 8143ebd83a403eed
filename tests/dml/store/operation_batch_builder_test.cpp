/*
 * Drives Op::BatchBuilder through its public calls: AddUpdateByPattern collects pairs of pattern
 * and patch, and Finish hands out one batch unit and leaves the builder empty. The tests read that
 * batch as a plain unit, looking at its "Type" traits, its ID and its "Operations" array through
 * TypesOf, IdOf and FieldOf. The last test turns the batch into store operations and runs them on
 * an in-memory store, so the layout is also checked against the code that consumes it.
 */
#include "dml/store/operation_batch_builder.h"

#include "dml/store/memory_object_store.h"
#include "dml/store/operation_objects.h"
#include "por/unit/array_operations.h"
#include "por/utilities/property_trait_utils.h"
#include "store_test_support.h"

#include <functional>

namespace BatchBuilderTest {

using namespace StoreTest;
namespace Op = Dml::Operation;

// The texts of the unit's "Type" traits in the order the unit delivers them, "|"-separated.
std::string TypesOf(const Por::View::Unit& unit) {
    std::string types;
    bool first = true;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& t) {
        Common::String text;
        Por::Util::ValueToString(t.GetUnit(), text);
        // The flag, not types.empty(), decides on the separator, since the first name may itself
        // be empty: the names "" and "T1" give "|T1", where a test for an empty string would give
        // "T1".
        types += (first ? "" : "|") + Common::ToUtf8(text);
        first = false;
        // False lets Find go on to the next "Type" trait; the expected lists with several names
        // depend on it.
        return false;
    });
    unit.GetTraits().Find(Por::Title("Type"), collect);
    return types;
}

const Por::View::Unit& FieldOf(const Por::View::Unit& unit, const Por::Title& name) {
    return Por::Util::GetViewProperty(unit, name).GetUnit();
}

std::string IdOf(const Por::View::Unit& unit) { return Dump(FieldOf(unit, Op::Field::ID)); }

template <typename... Units>
std::vector<UnitPtr> Values(Units... units) {
    // Pushed one by one because the elements of an initializer list are const and could only be
    // copied, not moved, into the vector. The fold over the comma operator keeps the argument
    // order.
    std::vector<UnitPtr> values;
    (values.push_back(std::move(units)), ...);
    return values;
}

UnitPtr PatternWith(std::vector<UnitPtr> isValues, const char16_t* name) {
    UnitPtr pattern = Comp("Name", Str(name));
    for (UnitPtr& value : isValues)
        pattern = WithTrait(std::move(pattern), "Is", std::move(value));
    return pattern;
}

Por::View::SafeUnitHolder Hold(UnitPtr unit) { return Por::View::SafeUnitHolder(std::move(unit)); }

TEST(BatchBuilder, TypeNamesOfEachOperationAndOfTheBatch) {
    struct Step {
        // A function, not a unit, because the pattern is needed twice: one result is given away to
        // the builder, and a second, equal one is compared with what the batch holds.
        std::function<UnitPtr()> Pattern;
        const char* OperationTypes;
    };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        const char* BatchTypes;
    };
    const std::vector<Case> cases = {
        {"names in ascending order, without repeats",
         {{[] { return PatternWith(Values(Str(u"T2"), Str(u"T1")), u"a"); }, "T1|T2"},
          {[] { return PatternWith(Values(Str(u"T1"), Str(u"T3")), u"b"); }, "T1|T3"}},
         "T1|T2|T3"},
        {"a pattern without Is adds no name",
         {{[] { return PatternWith({}, u"a"); }, ""},
          {[] { return PatternWith(Values(Str(u"T1")), u"b"); }, "T1"}},
         "T1"},
        {"a number reads as the empty name",
         {{[] { return PatternWith(Values(U32(7), Str(u"T1")), u"a"); }, "|T1"}},
         "|T1"},
        {"nothing added", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Op::BatchBuilder builder;
        for (const Step& step : c.Steps)
            builder.AddUpdateByPattern(Hold(step.Pattern()), Hold(Comp("Colour", Str(u"red"))));
        const std::shared_ptr<Por::Construction::Unit> batch = builder.Finish();
        ASSERT_TRUE(batch);
        EXPECT_TRUE(Op::IsBatchOperation(Por::ConstUnit(*batch)));
        // In the first case T1|T2 and T1|T3 merge to T1|T2|T3: the shared T1 appears once in the
        // batch, while each operation keeps its own list.
        EXPECT_EQ(TypesOf(*batch), c.BatchTypes);
        const Por::View::Unit& operations = FieldOf(*batch, Op::Field::Operations);
        ASSERT_EQ(Por::GetArraySize(operations), c.Steps.size());
        for (size_t i = 0; i < c.Steps.size(); ++i) {
            const Por::View::Unit& operation = *Por::GetArrayElement(operations, i);
            EXPECT_TRUE(Op::IsKind(Por::ConstUnit(operation), Op::TypeName::UpdateByPattern));
            EXPECT_EQ(TypesOf(operation), c.Steps[i].OperationTypes);
            // In the order added, each with its own copy of its pattern.
            EXPECT_EQ(Dump(FieldOf(operation, Op::Field::Pattern)), Dump(*c.Steps[i].Pattern()));
            EXPECT_NE(IdOf(operation), IdOf(*batch));
        }
    }
}

TEST(BatchBuilder, FinishEmptiesTheBuilder) {
    Op::BatchBuilder builder;
    builder.AddUpdateByPattern(Hold(PatternWith(Values(Str(u"T1")), u"a")),
                               Por::View::SafeUnitHolder());
    const auto first = builder.Finish();
    // Nothing is added between the two calls, so the second batch shows what the first Finish left
    // behind: a new ID, no operations and no type names.
    const auto second = builder.Finish();
    EXPECT_NE(IdOf(*first), IdOf(*second));
    EXPECT_EQ(Por::GetArraySize(FieldOf(*second, Op::Field::Operations)), 0u);
    EXPECT_EQ(TypesOf(*second), "");
    // The missing patch became an empty composite.
    const Por::View::Unit& operation = *Por::GetArrayElement(FieldOf(*first, Op::Field::Operations), 0);
    EXPECT_EQ(Dump(FieldOf(operation, Op::Field::Patch)), " Root (Composite)\n");
}

TEST(BatchBuilder, AnEmptyPatternIsRefusedBeforeAnythingChanges) {
    Op::BatchBuilder builder;
    builder.AddUpdateByPattern(Hold(PatternWith(Values(Str(u"T1")), u"a")),
                               Hold(Comp("Colour", Str(u"red"))));
    const Common::Error error = CatchError([&] {
        builder.AddUpdateByPattern(Por::View::SafeUnitHolder(), Hold(Comp()));
    });
    EXPECT_EQ(error.GetCode(), 0x00AC0003u);
    EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "Pointer is null.");
    // The refused call must leave neither half an operation nor a changed name list, so the batch
    // holds just the first operation and its T1.
    const auto batch = builder.Finish();
    EXPECT_EQ(Por::GetArraySize(FieldOf(*batch, Op::Field::Operations)), 1u);
    EXPECT_EQ(TypesOf(*batch), "T1");
}

TEST(BatchBuilder, TheFinishedBatchUpdatesTheSelectedObjects) {
    std::unique_ptr<Dml::PatternFactory> patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStore> store =
        Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*patterns, "");
    std::unique_ptr<Dml::ObjectStoreTransaction> tx;
    ASSERT_EQ(store->BeginTransaction(tx).GetCode(), 0u);
    // Rank 2 is named b and ranks 1 and 3 are named x, so the first pattern below selects two
    // objects and the second selects one.
    for (uint32_t rank = 1; rank <= 3; ++rank)
        ASSERT_EQ(tx->CreateObject(Object(rank, rank == 2 ? u"b" : u"x"), nullptr).GetCode(), 0u);

    // A pattern held by reference is copied by the builder; the caller's unit may go.
    Op::BatchBuilder builder;
    {
        const Por::Unit byName(Comp("Name", Str(u"x")));
        builder.AddUpdateByPattern(Por::View::SafeUnitHolder(byName.GetUnit()),
                                   Hold(Comp("Colour", Str(u"blue"))));
    }
    builder.AddUpdateByPattern(Hold(Comp("Name", Str(u"b"))), Hold(Comp("Colour", Str(u"red"))));
    const std::shared_ptr<const Por::View::Unit> batch = builder.Finish();

    Dml::ObjectStoreOperations operations = Dml::Operation::MakeOperations(Por::ConstUnit(batch));
    EXPECT_EQ(operations.size(), 2u);
    ASSERT_EQ(Dml::ExecuteObjectStoreBatch(operations, *store).GetCode(), 0u);
    NameCollector all;
    ASSERT_EQ(tx->ReadObjects(Specification(Comp()), all).GetCode(), 0u);
    std::string colours;
    // NameOf reads "Name", so the colour is copied into a composite under that name to get its
    // text.
    for (const Por::Unit& object : all.Objects)
        colours += NameOf(Por::Unit(Comp("Name", object.GetProperty(Por::Title("Colour")).CopyUnit())));
    // Ranks 1, 2 and 3 in turn: x became blue, b red, x blue. The comparison relies on the read
    // delivering the objects in that order.
    EXPECT_EQ(colours, "blueredblue");
}

}  // namespace BatchBuilderTest
