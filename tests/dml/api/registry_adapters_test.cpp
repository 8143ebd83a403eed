/*
 * Exercises the registry and reader adapters that connect two call forms, one passing units as
 * borrowed views and the other as handles that share ownership. Small fakes at the receiving end
 * record what reaches them, and each test calls an adapter in one form and then reads that record.
 * The lifetime checks rest on order: caller units are dropped first, then job handles, with weak
 * references showing at which step a copy goes. Reordering those resets would change what is
 * proved.
 */
#include "dml/api/registry_adapters.h"

#include "dml_test_util.h"

#include <functional>
#include <string>
#include <vector>

using namespace DmlTest;

namespace {

// Overrides only the handle forms, and each of them succeeds. The view forms stay as inherited, so
// an error seen through this class can only come from the base class.
class LegacyOnlyRegistry final : public Dml::ThrowingPorUnitObjectRegistry {
public:
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit&, Async::ActionHandler& h) override {
        return Async::ReportSuccess(h);
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit&, const Por::Unit&,
                                           Async::ActionHandler& h) override {
        return Async::ReportSuccess(h);
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit&,
                                               Async::ActionHandler& h) override {
        return Async::ReportSuccess(h);
    }
};

// Keeps the handles it is given (sharing, not copying, their units) and answers with a job of
// its own, as a registry that is still working would.
class KeepingRegistry final : public Dml::CopyingPorUnitObjectRegistry {
public:
    std::shared_ptr<Async::Job> RegisterUnit(const Por::Unit& object,
                                             Async::ActionHandler&) override {
        // Only a raw address and a weak reference are stored, so this registry never prolongs the
        // unit's life. Whatever keeps the unit alive after the call returns must be held by the
        // adapter's job.
        Seen = {&object.GetUnit()};
        Alive = {object.ShareUnit()};
        // A non-null job without a call to the handler stands for work still in progress, in
        // contrast to the empty job that UnregisterUnit returns.
        return std::make_shared<Async::Detail::NullJob>();
    }
    std::shared_ptr<Async::Job> UpdateUnit(const Por::ConstUnit& key, const Por::Unit& patch,
                                           Async::ActionHandler&) override {
        // The key goes to index 0 and the patch to index 1 in both vectors, which the update
        // checks rely on.
        Seen = {&key.GetUnit(), &patch.GetUnit()};
        Alive = {key.ShareUnit(), patch.ShareUnit()};
        return std::make_shared<Async::Detail::NullJob>();
    }
    std::shared_ptr<Async::Job> UnregisterUnit(const Por::ConstUnit& key,
                                               Async::ActionHandler& handler) override {
        Seen = {&key.GetUnit()};
        Alive = {key.ShareUnit()};
        return Async::ReportSuccess(handler);  // completes at once: the job pointer is empty
    }

    // The units the Unit forms received (read after the call to prove they still live), and
    // weak references telling when they go.
    std::vector<const Por::View::Unit*> Seen;
    std::vector<std::weak_ptr<const Por::View::Unit>> Alive;
};

// Overrides all six operations directly, so the recorded name tells exactly which form arrived and
// shows if a wrapper switched from one form to the other.
class NamingRegistry final : public Dml::ObjectRegistry {
public:
    using Job = std::shared_ptr<Async::Job>;
    Job Register(const Por::View::Unit&, Async::ActionHandler& h) override {
        return Note("Register", h);
    }
    Job RegisterUnit(const Por::Unit&, Async::ActionHandler& h) override {
        return Note("RegisterUnit", h);
    }
    Job Update(const Por::View::Unit&, const Por::View::Unit&, Async::ActionHandler& h) override {
        return Note("Update", h);
    }
    Job UpdateUnit(const Por::ConstUnit&, const Por::Unit&, Async::ActionHandler& h) override {
        return Note("UpdateUnit", h);
    }
    Job Unregister(const Por::View::Unit&, Async::ActionHandler& h) override {
        return Note("Unregister", h);
    }
    Job UnregisterUnit(const Por::ConstUnit&, Async::ActionHandler& h) override {
        return Note("UnregisterUnit", h);
    }
    std::vector<std::string> Calls;
    // One job object is handed back by every call, so comparing pointers proves that a wrapper
    // returned the inner result itself and not a new job.
    std::shared_ptr<Async::Job> Answer = std::make_shared<Async::Detail::NullJob>();

private:
    // The handler is deliberately left uncalled: the tests using this class look at the names and
    // the returned job, not at completion.
    Job Note(const char* name, Async::ActionHandler&) {
        Calls.emplace_back(name);
        return Answer;
    }
};

// Implements both overloads so that neither falls back on inherited behaviour. Views are stored as
// text because the units passed in may be temporaries; handle deliveries are only counted.
class BothFormsReader final : public Dml::ReportReader {
public:
    void OnSubject(const Por::View::Unit& object) override { Views.push_back(Dump(object)); }
    void OnSubject(const Por::Unit&) override { ++UnitCalls; }
    std::vector<std::string> Views;
    int UnitCalls = 0;
};

}  // namespace

TEST(ThrowingPorUnitObjectRegistry, LegacyFormsCompleteAtOnceWithTheirError) {
    LegacyOnlyRegistry registry;
    UnitPtr unit = U32(1);
    // Pairs each view-form call with the name its error must carry, both in the message text and
    // in the function field.
    const std::vector<
        std::pair<std::function<std::shared_ptr<Async::Job>(Async::ActionHandler&)>, std::string>>
        cases{
            {[&](Async::ActionHandler& h) { return registry.Register(*unit, h); }, "Register"},
            {[&](Async::ActionHandler& h) { return registry.Update(*unit, *unit, h); }, "Update"},
            {[&](Async::ActionHandler& h) { return registry.Unregister(*unit, h); }, "Unregister"},
        };
    for (const auto& [call, name] : cases) {
        SCOPED_TRACE(name);
        RecordingHandler handler;
        std::shared_ptr<Async::Job> job = call(handler);
        // This must be a fatal check, because the result is dereferenced a few lines below.
        ASSERT_TRUE(handler.Result.has_value()) << "completed before returning";
        EXPECT_EQ(job, nullptr);
        const Common::Error& error = *handler.Result;
        EXPECT_EQ(error.GetCode(), 0x00FC0001u);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "Legacy '" + name + "' method was called!");
        EXPECT_STREQ(error.GetInfo()->Function, name.c_str());
        EXPECT_EQ(NumberParameter(error, "TraceLevel"), 1u);
    }
}

TEST(CopyingPorUnitObjectRegistry, LegacyFormsHandDeepCopiesThatLiveAsLongAsTheJob) {
    KeepingRegistry registry;
    RecordingHandler handler;

    UnitPtr object = Comp("ID", Key(GuidUnit(MakeGuid(1))), "Name", Str(u"first"));
    const std::string original = Dump(*object);
    std::shared_ptr<Async::Job> job = registry.Register(*object, handler);
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(registry.Seen.size(), 1u);
    EXPECT_NE(registry.Seen[0], object.get()) << "a copy, not the caller's unit";
    // Changing the caller's unit before releasing it tells a deep copy from a shallow one: a copy
    // sharing the same contents would lose "Name" too and no longer match the original dump.
    CompositeOf(*object).Remove(Por::Title("Name"));
    object.reset();
    EXPECT_EQ(Dump(*registry.Seen[0]), original) << "the copy outlives the caller's unit";
    job.reset();
    EXPECT_TRUE(registry.Alive[0].expired()) << "released with the last job handle";

    UnitPtr key = U32(7), patch = Comp("a", U32(1));
    std::shared_ptr<Async::Job> update = registry.Update(*key, *patch, handler);
    // Both caller units are gone before the dumps below, so the raw pointers in Seen can be read
    // only because the job in "update" still owns the copies.
    key.reset();
    patch.reset();
    ASSERT_EQ(registry.Seen.size(), 2u);
    EXPECT_EQ(Dump(*registry.Seen[0]), Dump(*U32(7)));
    EXPECT_EQ(Dump(*registry.Seen[1]), Dump(*Comp("a", U32(1))));
    std::shared_ptr<Async::Job> copyOfHandle = update;
    update.reset();
    // With two handles to the job, dropping one must release nothing. The negated "or" holds only
    // if both copies live, and the "and" after the second reset only if both are gone.
    EXPECT_FALSE(registry.Alive[0].expired() || registry.Alive[1].expired());
    copyOfHandle.reset();
    EXPECT_TRUE(registry.Alive[0].expired() && registry.Alive[1].expired());

    // A Unit form that completes at once answers an empty job pointer that still owns the copy.
    UnitPtr gone = U32(9);
    std::shared_ptr<Async::Job> unregister = registry.Unregister(*gone, handler);
    // A shared pointer can own an object while get() returns null. Testing the job for null
    // therefore says nothing about ownership, and the copy goes only when this handle is reset.
    EXPECT_EQ(unregister.get(), nullptr);
    EXPECT_FALSE(registry.Alive[0].expired());
    unregister.reset();
    EXPECT_TRUE(registry.Alive[0].expired());
}

TEST(DelegatingObjectRegistry, ForwardsEveryOperationAndLeavesTheInnerOneAlone) {
    NamingRegistry inner;
    RecordingHandler handler;
    UnitPtr unit = U32(1);
    Por::Unit handle(U32(2));
    {
        // The inner registry is passed by reference and must outlive the wrapper. The inner scope
        // destroys the wrapper first, so the later direct call shows that the inner registry still
        // works and accounts for the seventh name, the second "Register".
        Dml::DelegatingObjectRegistry outer(inner);
        EXPECT_EQ(outer.Register(*unit, handler), inner.Answer);
        outer.RegisterUnit(handle, handler);
        outer.Update(*unit, *unit, handler);
        outer.UpdateUnit(handle, handle, handler);
        outer.Unregister(*unit, handler);
        outer.UnregisterUnit(handle, handler);
    }
    inner.Register(*unit, handler);
    EXPECT_EQ(inner.Calls,
              (std::vector<std::string>{"Register", "RegisterUnit", "Update", "UpdateUnit",
                                        "Unregister", "UnregisterUnit", "Register"}));
}

TEST(ReportReaderDelegate, TheTargetAlwaysGetsTheViewForm) {
    BothFormsReader target;
    Dml::ReportReaderDelegate delegate(target);
    // Calling through the interface makes both overloads visible, whatever the delegate class
    // itself declares.
    Dml::ReportReader& reader = delegate;
    reader.OnSubject(*U32(1));
    reader.OnSubject(Por::Unit(U32(2)));
    EXPECT_EQ(target.Views, (std::vector<std::string>{Dump(*U32(1)), Dump(*U32(2))}));
    // Two deliveries, one in each form, gave two views and no handle call, so the handle was
    // turned into a view on the way.
    EXPECT_EQ(target.UnitCalls, 0);

    // The handle-passing delegate keeps each form as it arrives.
    BothFormsReader handles;
    Dml::HandlePassingReportReaderDelegate passing(handles);
    Dml::ReportReader& forwarding = passing;
    forwarding.OnSubject(*U32(1));
    forwarding.OnSubject(Por::Unit(U32(2)));
    EXPECT_EQ(handles.Views, (std::vector<std::string>{Dump(*U32(1))}));
    EXPECT_EQ(handles.UnitCalls, 1);
}
