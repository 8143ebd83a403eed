/*
 * Exercises three ways of passing units around: a holder that turns a reference, handle or owned
 * pointer into a shared pointer, a shared view onto a nested unit, and a walker whose target can
 * change mid-walk. The holder tests compare addresses to tell a copy from the original, and
 * contents after the source has changed or gone. The walker test sends events into two recorders
 * and compares their logs.
 */
#include "por/unit/unit_holder.h"

#include "por/unit/module_error.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/switching_unit_walker.h"
#include "por/utilities/unit_equality.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>

using namespace PorTest;

TEST(SafeUnitHolder, ReferringHolderCopiesOnceAndKeepsTheCopy) {
    UnitPtr unit = Comp("a", I32(1));
    Por::View::SafeUnitHolder holder(*unit);
    EXPECT_EQ(holder.Get(), unit.get());

    std::shared_ptr<const Por::View::Unit> first = holder.Share(Factory());
    ASSERT_TRUE(first);
    EXPECT_NE(first.get(), unit.get());
    // The edit comes after the first Share, so a copy made now would hold both a and b. Getting
    // first back, still equal to a alone, shows that the copy is made once and kept.
    CompositeOf(*unit).Set(Factory().CreateProperty(Por::Title("b"), I32(2)));
    Por::View::SafeUnitHolder copy = holder;
    EXPECT_EQ(holder.Share(Factory()), first);
    EXPECT_EQ(copy.Share(Factory()), first) << "copies share the holder's copy";
    EXPECT_TRUE(Por::Util::UnitsEqual(*first, *Comp("a", I32(1))));
    EXPECT_EQ(holder.Get(), unit.get()) << "the holder still stands for the referred unit";
}

// A handle made over a caller's unit does not keep it alive: the holder copies it, so the request
// survives the caller's unit.
TEST(SafeUnitHolder, HandleOverABorrowedUnitIsCopiedWhenShared) {
    UnitPtr unit = Comp("a", Comp("b", I32(1)));
    const Por::ConstUnit borrowed(static_cast<const Por::View::Unit&>(*unit));
    Por::View::SafeUnitHolder whole(borrowed);
    // Child leads to the unit under a, so this holder copies just the inner composite with b.
    Por::View::SafeUnitHolder inner(borrowed.Child("a"));
    EXPECT_EQ(whole.Get(), unit.get());
    std::shared_ptr<const Por::View::Unit> wholeCopy = whole.Share(Factory());
    std::shared_ptr<const Por::View::Unit> innerCopy = inner.Share(Factory());
    // Frees the source before the comparisons, so the copies have to stand on their own storage.
    unit.reset();
    ASSERT_TRUE(wholeCopy && innerCopy);
    EXPECT_TRUE(Por::Util::UnitsEqual(*wholeCopy, *Comp("a", Comp("b", I32(1)))));
    EXPECT_TRUE(Por::Util::UnitsEqual(*innerCopy, *Comp("b", I32(1))));
}

TEST(SafeUnitHolder, HandlesAndOwnedUnitsAreSharedWithoutCopying) {
    Por::Unit handle(Comp("a", I32(1)));
    Por::View::SafeUnitHolder fromHandle(handle);
    EXPECT_EQ(fromHandle.Share(Factory()).get(), &handle.GetUnit());

    UnitPtr owned = Comp("b", I32(2));
    // Keeps the address, because owned is empty after the move.
    const Por::View::Unit* raw = owned.get();
    Por::View::SafeUnitHolder fromOwned(std::move(owned));
    EXPECT_EQ(fromOwned.Get(), raw);
    EXPECT_EQ(fromOwned.Share(Factory()).get(), raw);

    // A handle without a unit is accepted and shares as null, whereas a null owned pointer raises
    // an error at construction.
    Por::View::SafeUnitHolder fromInvalid{Por::ConstUnit()};
    EXPECT_EQ(fromInvalid.Get(), nullptr);
    EXPECT_EQ(fromInvalid.Share(Factory()), nullptr);

    try {
        Por::View::SafeUnitHolder fromNull{UnitPtr()};
        ADD_FAILURE() << "a null unit was accepted";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00FA001Fu);
        EXPECT_TRUE(error.GetMessage().empty());
    }
}

TEST(SharedUnitView, KeepsTheWholeTreeAlive) {
    std::shared_ptr<const Por::View::Unit> root(Comp("p", Comp("q", I32(7))).release());
    std::weak_ptr<const Por::View::Unit> watch = root;
    const Por::View::Property& p = *Por::Util::FindViewProperty(*root, Por::Title("p"));
    // The view points at the unit inside p but holds a share of root, so dropping root leaves the
    // tree alive until the last copy of the view, here second, is released.
    std::shared_ptr<const Por::View::Unit> view = Por::Util::MakeSharedUnitView(&p.GetUnit(), root);
    root.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_TRUE(Por::Util::UnitsEqual(*view, *Comp("q", I32(7))));
    std::shared_ptr<const Por::View::Unit> second = view;
    view.reset();
    EXPECT_FALSE(watch.expired());
    second.reset();
    EXPECT_TRUE(watch.expired());
}

namespace {
// Records the events it receives.
class Recorder final : public Por::Util::UnitWalker {
public:
    // A logged event appends a letter, a letter with its name, or the digits of an Int32;
    // overrides with empty bodies leave no mark.
    std::string Log;
    void BeginUnit() override { Log += "U"; }
    void EndUnit() override { Log += "E"; }
    void BeginProperty(const Por::Title& name) override { Log += std::string("P") + name.GetText(); }
    void BeginTrait(const Por::Title& name) override { Log += std::string("T") + name.GetText(); }
    void Nil() override { Log += "n"; }
    void Bool(bool) override { Log += "b"; }
    void UInt8(uint8_t) override {}
    void Int8(int8_t) override {}
    void UInt16(uint16_t) override {}
    void Int16(int16_t) override {}
    void UInt32(uint32_t) override {}
    void Int32(int32_t value) override { Log += std::to_string(value); }
    void UInt64(uint64_t) override {}
    void Int64(int64_t) override {}
    void Double(double) override {}
    void Blob(const Por::Blob&) override {}
    void Guid(const Common::Guid&) override {}
    void String(const Common::String&) override {}
    void Error(const Common::Error&) override {}
    void BeginArray() override { Log += "A"; }
    void BeginComposite() override { Log += "C"; }
};
}  // namespace

TEST(SwitchingUnitWalker, SendsLaterEventsToTheNewTarget) {
    Recorder first, second;
    Por::Util::SwitchingUnitWalker walker(first);
    walker.BeginUnit();
    walker.BeginComposite();
    walker.BeginProperty(Por::Title("x"));
    // Switches between a property's name and its value: first has U, C and Px, second receives U,
    // 5 and E, and the closing E goes to first again. The switch itself leaves nothing in either
    // log.
    walker.SetTarget(second);
    walker.BeginUnit();
    walker.Int32(5);
    walker.EndUnit();
    walker.SetTarget(first);
    walker.EndUnit();
    EXPECT_EQ(first.Log, "UCPxE");
    EXPECT_EQ(second.Log, "U5E");
}
