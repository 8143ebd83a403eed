/*
 * Tests the holders and branches that extension configs create for a parent object, with an
 * ExtRecordingOffice in place of a real core. A config takes caller options, a parent and a clause
 * list and returns a holder with a branch for each clause whose pattern can be made. Tests feed a
 * branch through Perform, whose request lands in the office, or through the reader sides of its
 * subscription holder, and read the outcome with IsChanged and GetResult. At holder level, parent
 * events go in and DeliverNews writes notices to a recorder. ReportDifference and the
 * complete-push hive are tested on their own, the hive with actions that the test ends by hand.
 */
#include "dml/server/extensions/count_property.h"
#include "dml/server/extensions/extension_subscription.h"
#include "dml/server/extensions/resolve_attach.h"

#include "async/chain_support.h"
#include "dml/api/options_accessors.h"
#include "dml/server/extensions/extension_fixture.h"
#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;
using PorTest::WithTrait;

// Turns sole ownership into shared ownership and keeps the unit non-const, the form in which the
// tests pass a parent to CreateChildHolder.
std::shared_ptr<Por::Construction::Unit> Shared(PorTest::UnitPtr unit) {
    return std::shared_ptr<Por::Construction::Unit>(std::move(unit));
}

std::shared_ptr<const Dml::ExtensionClauseList> Clauses(
    std::vector<std::pair<std::u16string, PorTest::UnitPtr>> clauses) {
    auto list = std::make_shared<Dml::ExtensionClauseList>();
    // The vector is a by-value parameter, so moving the units out of it empties only this
    // function's own list.
    for (auto& [path, unit] : clauses)
        list->push_back(Dml::ExtensionClause{path, SharedUnit(std::move(unit))});
    return list;
}

// Builds a new unit on each call, so holders made from it share no state. The reference is to
// object 1 whatever n is.
Por::Unit ParentUnit(uint32_t n) {
    return Parent(n, u"p", RefTo(1));
}

TEST(ExtensionHoldersTest, ReportDifferenceTellsHowOneStateBecameAnother) {
    const SharedUnit a(Por::Util::CopyUnit(Child(1, u"a").GetUnit(), PorTest::Factory()));
    const SharedUnit changed(Por::Util::CopyUnit(Child(1, u"b").GetUnit(), PorTest::Factory()));
    const SharedUnit other(Por::Util::CopyUnit(Child(2, u"a").GetUnit(), PorTest::Factory()));
    const std::string keyA = DumpUnit(*IdOf(1));
    // A null Previous means a creation, a null Current a deletion. The fourth row passes a
    // separate copy of `a`, so silence there shows that contents are compared and not pointers. In
    // the last row the key goes from 1 to 2, which is told as a deletion followed by a creation.
    const struct {
        SharedUnit Previous, Current;
        std::vector<std::string> Notices;
    } cases[] = {
        {nullptr, nullptr, {}},
        {nullptr, a, {"+" + DumpUnit(*a)}},
        {a, nullptr, {"-" + keyA}},
        {a, SharedUnit(Por::Util::CopyUnit(*a, PorTest::Factory())), {}},
        {a, other, {"-" + keyA, "+" + DumpUnit(*other)}},  // the key changed
    };
    for (const auto& c : cases) {
        ExtNoticeRecorder reader;
        Dml::ReportDifference(reader, c.Previous, c.Current, PorTest::Factory());
        EXPECT_EQ(reader.Take(), c.Notices);
    }
    // The change of "a" to "b" under the same key is checked outside the table, because only the
    // kind and key of the notice are fixed here and not the dump of its diff.
    ExtNoticeRecorder reader;
    Dml::ReportDifference(reader, a, changed, PorTest::Factory());
    const std::vector<std::string> notices = reader.Take();
    ASSERT_EQ(notices.size(), 1u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(notices[0].rfind("~" + keyA, 0), 0u);
}

// A clause whose pattern cannot be made costs its branch and nothing else; a parent without a
// key gets no holder.
TEST(ExtensionHoldersTest, HolderCreationFailures) {
    ExtRecordingOffice office;
    Dml::ResolveAttachConfig config(office, PorTest::Factory());
    // "Refs" has a single element, so index 3 leads nowhere, while "Ref" holds a reference that
    // can be resolved.
    auto parent = Shared(Comp("ObjectID", IdOf(100), "Refs", PorTest::Arr(RefTo(1)), "Ref", RefTo(2)));
    auto clauses = Clauses({});
    auto list = std::make_shared<Dml::ExtensionClauseList>();
    list->push_back({u".Refs.3", SharedUnit(WithTrait(Nil(), "ResolveAttach", Nil()))});  // out of range
    list->push_back({u".Ref", SharedUnit(WithTrait(Nil(), "ResolveAttach", Nil()))});
    std::shared_ptr<Dml::ChildHolder> holder = config.CreateChildHolder(nullptr, parent, list);
    ASSERT_TRUE(holder);
    // The failing clause comes first in the list, so this also shows that the clauses after it are
    // still handled.
    ASSERT_EQ(holder->GetBranches().size(), 1u);
    EXPECT_EQ(holder->GetBranches()[0]->GetClause().Path, u".Ref");

    const Common::Error cause(0x00FA000F, u"POR: Out of range.", Common::LineTag());
    // The wrapper has a code and message of its own and keeps the cause as its sub-error, so the
    // original 0x00FA000F can still be read.
    const Common::Error traced = Dml::MakePatternFailure(cause);
    EXPECT_EQ(traced.GetCode(), 0x00FC0001u);
    EXPECT_EQ(Common::ToUtf8(traced.GetMessage()), "DML EXTENSIONS Exception during MakePattern() call.");
    EXPECT_EQ(traced.GetSubError().GetCode(), 0x00FA000Fu);

    // The parent has no "ObjectID". Unlike a bad clause, this ends the whole creation with an
    // error, even though the list still holds the usable ".Ref" clause.
    const Common::Error keyless = PorTest::CatchError([&] {
        config.CreateChildHolder(nullptr, Shared(Comp("Ref", RefTo(2))), list);
    });
    EXPECT_EQ(keyless.GetCode(), 0x00FC000Au);
}

// What the count branches ask for: a count request without limit, or with "Join" the caller's
// own options; every placeholder becomes the parent's key.
TEST(ExtensionHoldersTest, CountRequests) {
    // Without a template there is nothing to count. A plain template counts, and a "Join" or
    // "JoinById" trait switches counting off, also when it sits one level down as under A.B in the
    // last check.
    EXPECT_FALSE(Dml::IsCountingMode(nullptr));
    EXPECT_TRUE(Dml::IsCountingMode(SharedUnit(Comp("A", Nil()))));
    EXPECT_FALSE(Dml::IsCountingMode(SharedUnit(Comp("A", WithTrait(Nil(), "Join", Comp())))));
    EXPECT_FALSE(Dml::IsCountingMode(SharedUnit(Comp("A", Comp("B", WithTrait(Nil(), "JoinById", Nil()))))));

    // The limit of 5 serves as a marker: it must not show up in a count request, while a joining
    // request must carry this very object.
    const SharedUnit callerOptions(Comp("LimitOptions", PorTest::U32(5)));
    // The first template has two placeholders, one of them nested in Q.R and with a different
    // trait value, so the replacement has to reach deeper levels and must not depend on that
    // value. The second has a "Join" and thus keeps the caller's options.
    const struct {
        PorTest::UnitPtr Template;
        bool Counting;
    } cases[] = {
        {Comp("P", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil()),
              "Q", Comp("R", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", PorTest::I32(1)))),
         true},
        {Comp("P", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil()),
              "J", WithTrait(Nil(), "Join", Comp())),
         false},
    };
    for (const auto& c : cases) {
        ExtRecordingOffice office;
        Dml::CounterExtensionConfig config(office, PorTest::Factory());
        auto list = std::make_shared<Dml::ExtensionClauseList>();
        // The table is const and its units have a single owner, so the template is copied rather
        // than moved.
        list->push_back({u".Kids", SharedUnit(Por::Util::CopyUnit(*c.Template, PorTest::Factory()))});
        auto holder = config.CreateChildHolder(callerOptions, Shared(Por::Util::CopyUnit(ParentUnit(100).GetUnit(), PorTest::Factory())), list);
        ASSERT_EQ(holder->GetBranches().size(), 1u);
        SyncResult done;
        // The recording office completes inside the call, so the result and the stored request can
        // be checked at once, without waiting.
        auto job = holder->GetBranches()[0]->Perform(done);
        EXPECT_EQ(done.Result.GetCode(), 0u);
        ASSERT_EQ(office.Requests.size(), 1u);
        const Dml::ViewSpec& sent = office.Requests[0].Spec;
        EXPECT_TRUE(office.Requests[0].Subscribe);  // also for a report
        if (c.Counting) {
            // Compares pointers: a counting branch must send options of its own and not the
            // caller's object.
            EXPECT_NE(sent.Options, callerOptions);
            EXPECT_TRUE(Dml::Query::HasCounter(*sent.Options));
            EXPECT_EQ(Por::Util::GetValue<uint32_t>(
                          Por::ConstUnit(*sent.Options).GetProperty(Por::Title("LimitOptions"))),
                      0xFFFFFFFFu);
            // Builds a new unit for each use, because each place in the expected pattern takes
            // ownership of its part. The guid 0 of the placeholder stays as the value, and the
            // parent's key 100 goes into the "EqualValue" trait as a foreign key.
            const auto fk = [] { return WithTrait(PorTest::Guid(100), "ForeignKey", Nil()); };
            EXPECT_TRUE(Por::Util::UnitsEqual(
                *sent.Pattern, *Comp("P", WithTrait(PorTest::Guid(0), "EqualValue", fk()),
                                     "Q", Comp("R", WithTrait(PorTest::Guid(0), "EqualValue", fk())))))
                << DumpUnit(*sent.Pattern);
        } else {
            // Pointer equality again: the caller's options are passed through as the same object,
            // neither copied nor rebuilt.
            EXPECT_EQ(sent.Options, callerOptions);
        }
    }
}

// Count and reference branches driven through their reader sides: the results they give and
// the notices they refuse.
TEST(ExtensionHoldersTest, BranchResults) {
    TestSupport::ExpectAssertions();
    ExtRecordingOffice office;
    // Returns the holder together with its branch, so the holder stays alive for as long as the
    // test works with the branch.
    const auto branchOf = [&](Dml::ExtensionConfig& config, PorTest::UnitPtr clause) {
        auto list = std::make_shared<Dml::ExtensionClauseList>();
        list->push_back({u".Ref", SharedUnit(std::move(clause))});
        auto holder = config.CreateChildHolder(
            nullptr, Shared(Por::Util::CopyUnit(ParentUnit(100).GetUnit(), PorTest::Factory())), list);
        // EXPECT is used because the lambda returns a value, and a fatal ASSERT needs a function
        // returning void.
        EXPECT_EQ(holder->GetBranches().size(), 1u);
        return std::make_pair(holder, holder->GetBranches()[0]);
    };
    const Por::Unit child = Child(1, u"c");
    const Por::Unit key(IdOf(1));

    // A count held at 0 when a deletion arrives at 0.
    Dml::CounterExtensionConfig counts(office, PorTest::Factory());
    auto [countHolder, counter] = branchOf(counts, Comp("Parent", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil())));
    auto counterSide = counter->MakeSubscriptionHolder();
    // The count goes to 1, back to 0, and stays at 0 on the second deletion. It is an unsigned
    // 64-bit value, so subtracting once more would wrap around to a huge number.
    counterSide->SubscriptionSide().OnSubjectCreated(child.GetUnit());
    counterSide->SubscriptionSide().OnSubjectDeleted(key.GetUnit());
    counterSide->SubscriptionSide().OnSubjectDeleted(key.GetUnit());  // at 0: reported, held
    EXPECT_TRUE(counter->IsChanged());
    const auto count = counter->GetResult();
    EXPECT_EQ(Por::Util::GetValueTypeIndex(*count), Por::KindUInt64);
    EXPECT_EQ(Por::Util::GetValue<uint64_t>(Por::ConstUnit(*count)), 0u);
    // Taking the result also took the change, so the flag stays down until something new arrives.
    EXPECT_FALSE(counter->IsChanged());

    // Performed twice: the first request's reader no longer reaches the branch.
    SyncResult first, second;
    auto firstJob = counter->Perform(first);
    auto secondJob = counter->Perform(second);
    ASSERT_EQ(office.Requests.size(), 2u);
    // The counter value is given as 32 bits here, yet the branch's result is read below as 64
    // bits, the same type as the count kept from notices.
    const Por::Unit counterObject(Comp("ID", IdOf(9), "CounterValue", PorTest::U32(4)));
    // The second Perform has replaced the first request, so an answer through the old reader must
    // leave the branch untouched. The same object through the second reader sets the count to 4.
    office.Requests[0].Reader->OnSubject(counterObject.GetUnit());
    EXPECT_FALSE(counter->IsChanged());
    office.Requests[1].Reader->OnSubject(counterObject.GetUnit());
    EXPECT_EQ(Por::Util::GetValue<uint64_t>(Por::ConstUnit(*counter->GetResult())), 4u);
    // Emptied so that the check at the end of the loop below sees only requests made by the
    // reference branches.
    office.Requests.clear();

    // Reference branches: a change or deletion with no object held is refused.
    for (bool strict : {true, false}) {
        SCOPED_TRACE(strict ? "strict" : "lenient");
        Dml::ResolveAttachConfig attach(office, PorTest::Factory());
        auto [holder, branch] = branchOf(
            attach, WithTrait(Nil(), "ResolveAttach", strict ? Nil() : WithTrait(Nil(), "Strict", PorTest::Bool(false))));
        auto side = branch->MakeSubscriptionHolder();
        // Nothing is held yet, so there is no object to change or delete; both notices must leave
        // the branch unchanged.
        side->SubscriptionSide().OnSubjectChanged(key.GetUnit(), *Comp("ChildName", PorTest::Str(u"x")));
        side->SubscriptionSide().OnSubjectDeleted(key.GetUnit());
        EXPECT_FALSE(branch->IsChanged());
        const auto empty = branch->GetResult();
        // With no object held, a strict branch gives null, while one with "Strict" set to false
        // still gives a unit. Strict is the behaviour when the trait is absent.
        EXPECT_EQ(empty == nullptr, strict);
        // An object may also come in through the report side, after which the deletion that was
        // refused above is accepted.
        side->ReportSide().OnSubject(child.GetUnit());
        EXPECT_TRUE(branch->IsChanged());
        EXPECT_TRUE(Por::Util::UnitsEqual(*branch->GetResult(), child.GetUnit()));
        side->SubscriptionSide().OnSubjectDeleted(key.GetUnit());
        const auto after = branch->GetResult();
        // After the deletion the branch is back to its empty result, which again differs between
        // strict and lenient.
        EXPECT_EQ(after == nullptr, strict);
        // A stopped branch resets once and schedules nothing.
        branch->SetPattern(nullptr);
        // The pattern has just been set to null, so scheduling must send nothing. The office
        // answers at once, so a request would already be in its list by the next line.
        branch->Schedule(Dml::CreateCompletePushHive());
        EXPECT_TRUE(office.Requests.empty());
    }
}

// A holder delivers the deletion of a parent only when the parent had been delivered.
TEST(ExtensionHoldersTest, DeletedParentsAreReportedOnceWhenDelivered) {
    ExtRecordingOffice office;
    Dml::CounterExtensionConfig counts(office, PorTest::Factory());
    // The clause list is empty, so the holder has no branches and its news depends on the parent's
    // own state alone.
    const auto make = [&] {
        return counts.CreateChildHolder(
            nullptr, Shared(Por::Util::CopyUnit(ParentUnit(100).GetUnit(), PorTest::Factory())),
            std::make_shared<Dml::ExtensionClauseList>());
    };
    // This parent goes away before the first delivery. The reader has not heard of it, so a
    // deletion notice would refer to an object unknown to it.
    auto undelivered = make();
    undelivered->OnParentDeleted();
    ExtNoticeRecorder reader;
    undelivered->DeliverNews(reader);
    EXPECT_TRUE(reader.Take().empty());

    auto delivered = make();
    delivered->DeliverNews(reader);
    ASSERT_EQ(reader.Take().size(), 1u);  // created
    delivered->DeliverNews(reader);
    EXPECT_TRUE(reader.Take().empty());  // nothing changed
    // Both sides of the diff are equal, so the parent is told of a change that alters nothing.
    // DeliverNews has to compare states instead of counting events.
    delivered->OnParentChanged(
        *Por::MakePackedDiff(ParentUnit(100).GetUnit(), ParentUnit(100).GetUnit(), PorTest::Factory()));
    delivered->DeliverNews(reader);
    EXPECT_TRUE(reader.Take().empty());  // an empty change leaves it equal
    delivered->OnParentDeleted();
    delivered->DeliverNews(reader);
    // The deletion notice carries only the key, 100, and not the whole parent that the creation
    // had.
    EXPECT_EQ(reader.Take(), std::vector<std::string>{"-" + DumpUnit(*IdOf(100))});
}

// Runs an action that the test keeps and completes.
class HolderTestSharedAction final : public Async::Action {
public:
    // The hive takes sole ownership of the actions added to it, but the test must still reach the
    // inner one to complete it. This wrapper is what the hive owns, and the inner action is
    // shared.
    explicit HolderTestSharedAction(std::shared_ptr<Async::Action> inner) : Inner(std::move(inner)) {}
    std::shared_ptr<Async::Job> Perform(Async::ActionHandler& handler) override {
        return Inner->Perform(handler);
    }

private:
    std::shared_ptr<Async::Action> Inner;
};

// A complete-push hive's push job may be let go of at once: the push still ends once the inner
// push and its run-once action have ended, and completes its handler exactly once, with the
// run-once action's failure.
TEST(ExtensionHoldersTest, CompletePushHiveReleasedPushStillCompletes) {
    // Runs both orders of completion, since the push has to end properly whichever of the two
    // actions finishes last.
    for (bool runOnceFirst : {false, true}) {
        SCOPED_TRACE(runOnceFirst ? "run-once action ends first" : "inner push ends first");
        auto hive = Dml::CreateCompletePushHive();
        auto cyclic = std::make_shared<AsyncTest::LaterAction>();
        auto once = std::make_shared<AsyncTest::LaterAction>();
        hive->AddCyclicAction(std::make_unique<HolderTestSharedAction>(cyclic));
        hive->AddRunOnceAction(std::make_unique<HolderTestSharedAction>(once));
        AsyncTest::RecordingClient pusher;
        // The returned job is dropped at once, so from here on the test holds nothing of the push.
        // Both actions must nevertheless have been started and still be pending.
        hive->Push(pusher).reset();
        ASSERT_TRUE(cyclic->IsPending());
        ASSERT_TRUE(once->IsPending());
        const Common::Error failure(0x00FC7402, u"run-once fails", Common::LineTag());
        if (runOnceFirst)
            ASSERT_TRUE(once->Complete(failure));
        else
            ASSERT_TRUE(cyclic->Complete(Common::Success));
        // A run-once run's end is also the run the inner push waits for.
        EXPECT_EQ(pusher.Calls.load(), runOnceFirst ? 1 : 0);
        // Ends the action still open. If the run-once action ended first, the pusher has already
        // been called and this must not call it again; if the cyclic one did, the push was still
        // waiting and completes now.
        if (runOnceFirst)
            ASSERT_TRUE(cyclic->Complete(Common::Success));
        else
            ASSERT_TRUE(once->Complete(failure));
        EXPECT_EQ(pusher.Calls.load(), 1);
        // The cyclic action succeeds in both orders, so this shows that its success does not hide
        // the run-once action's failure.
        EXPECT_EQ(pusher.Result().GetCode(), 0x00FC7402u);
        // Detaching and destroying the hive must not complete the finished push a second time,
        // hence the count is checked once more afterwards.
        hive->Detach(nullptr);
        hive.reset();
        EXPECT_EQ(pusher.Calls.load(), 1);
    }
}

}  // namespace
