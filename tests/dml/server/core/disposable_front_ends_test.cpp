/*
 * Checks the disposable wrappers around a post office and an object editor on a single thread:
 * which codes they return while live and after the registry has disposed them. The helpers send a
 * request and read its code from a SyncResult straight after the call, which works because the
 * counting inner objects complete before they return. The inner call counters then tell a
 * forwarded request from one the wrapper answered by itself.
 */
#include "dml/server/core/disposable_front_ends.h"

#include "dml/api/registry_adapters.h"
#include "dml/server/core/front_end_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace ServerTest;

uint32_t ReportCode(Dml::PostOffice& office, const Dml::ViewSpec& spec) {
    SyncResult result;
    auto job = office.Report(Core::EntryPoint(), spec, std::make_shared<DumpingReportReader>(),
                             result);
    return result.Result.GetCode();
}

uint32_t SubscribeCode(Dml::PostOffice& office, const Dml::ViewSpec& spec,
                       std::unique_ptr<Dml::Subscription>& subscription) {
    SyncResult result;
    auto job = office.Subscribe(Core::EntryPoint(), spec,
                                std::make_shared<DumpingReportReader>(), subscription, result);
    return result.Result.GetCode();
}

// Result codes of one write of each kind, where 0 means success.
struct EditorCodes {
    uint32_t Register, Update, Unregister;
};

// The patch sets A to 3 because an empty one would be answered without a call to the inner
// registry. Update and unregister use the same key. The three jobs stay alive until the codes have
// been copied out.
EditorCodes WriteCodes(Dml::ObjectRegistry& editor) {
    SyncResult registered, updated, unregistered;
    const Por::Unit object = ObjectUnit(1, 2);
    const Por::Unit key(KeyOf(1));
    const Por::Unit patch(PorTest::Comp("A", PorTest::U32(3)));
    auto a = editor.RegisterUnit(object, registered);
    auto b = editor.UpdateUnit(key, patch, updated);
    auto c = editor.UnregisterUnit(key, unregistered);
    return {registered.Result.GetCode(), updated.Result.GetCode(),
            unregistered.Result.GetCode()};
}

TEST(DisposableFrontEndTest, ViewSpecChecks) {
    Dml::DisposeRegistry registry;
    auto inner = std::make_shared<CountingPostOffice>();
    auto office = Dml::CreateDisposablePostOffice(registry, inner);
    // A spec needs a pattern or options: with neither it is refused, and either one alone is
    // enough.
    const struct {
        Dml::ViewSpec Spec;
        uint32_t Code;
    } cases[] = {
        {Dml::ViewSpec{}, Dml::EmptyRequestSpecification},
        {PatternSpec(), 0},
        {Dml::ViewSpec{nullptr, SharedUnit(PorTest::Comp("X", PorTest::Nil()))}, 0},
    };
    // An accepted spec is forwarded twice, once by Report and once by Subscribe. Two of the three
    // rows are accepted, so the inner count must end at 4, and the refused row adds nothing.
    int forwarded = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(ReportCode(*office, c.Spec), c.Code);
        std::unique_ptr<Dml::Subscription> subscription;
        EXPECT_EQ(SubscribeCode(*office, c.Spec, subscription), c.Code);
        // A refused subscribe must leave the caller's pointer empty.
        EXPECT_EQ(subscription != nullptr, c.Code == 0);
        forwarded += c.Code == 0 ? 2 : 0;
    }
    EXPECT_EQ(inner->Calls.load(), forwarded);
}

TEST(DisposableFrontEndTest, SubscriptionReadsNewsThroughTheFrontEnd) {
    Dml::DisposeRegistry registry;
    auto office = Dml::CreateDisposablePostOffice(registry, std::make_shared<CountingPostOffice>());
    std::unique_ptr<Dml::Subscription> subscription;
    ASSERT_EQ(SubscribeCode(*office, PatternSpec(), subscription), 0u);
    ASSERT_TRUE(subscription);
    Dml::NullSubscriptionReader reader;
    SyncResult read;
    // The inner subscription ignores the reader, so this shows only that the read's completion
    // comes back through the wrapper.
    auto job = subscription->ReadNews(reader, read);
    EXPECT_EQ(read.Result.GetCode(), 0u);
}

TEST(DisposableFrontEndTest, StampOnlyOrEmptyUpdateSucceedsWithoutWrite) {
    Dml::DisposeRegistry registry;
    auto inner = std::make_shared<CountingRegistry>();
    auto editor = Dml::CreateDisposableObjectEditor(registry, inner);
    const Por::Unit key(KeyOf(1));
    SyncResult result;
    // With an empty patch there is nothing to write: the handler hears success, no job is returned
    // and the inner registry is not called.
    auto job = editor->UpdateUnit(key, Por::Unit(), result);
    EXPECT_EQ(result.Result.GetCode(), 0u);
    EXPECT_FALSE(job);
    EXPECT_EQ(inner->Calls.load(), 0);
    // Real writes through the same editor show that it is live: one of each kind takes the inner
    // count from 0 to 3.
    const EditorCodes live = WriteCodes(*editor);
    EXPECT_EQ(live.Register + live.Update + live.Unregister, 0u);
    EXPECT_EQ(inner->Calls.load(), 3);
}

TEST(DisposableFrontEndTest, DisposeAllTurnsEveryFrontEndAway) {
    Dml::DisposeRegistry registry;
    auto office = std::make_shared<CountingPostOffice>();
    auto editorInner = std::make_shared<CountingRegistry>();
    auto first = Dml::CreateDisposablePostOffice(registry, office);
    auto second = Dml::CreateDisposablePostOffice(registry, office);
    auto editor = Dml::CreateDisposableObjectEditor(registry, editorInner);
    {
        // Each wrapper registers on its own even though the offices share one inner object: two
        // offices, the editor and this one make 4.
        auto transient = Dml::CreateDisposablePostOffice(registry, office);
        EXPECT_EQ(registry.GetCount(), 4u);
    }
    EXPECT_EQ(registry.GetCount(), 3u);  // a destroyed front end leaves the registry

    EXPECT_EQ(registry.DisposeAllAndWait().GetCode(), 0u);
    // Disposing empties the registry although the test still owns the wrappers, which go on
    // answering calls below.
    EXPECT_EQ(registry.GetCount(), 0u);
    for (auto* front : {first.get(), second.get()}) {
        EXPECT_EQ(ReportCode(*front, PatternSpec()), Dml::DisposedObjectAccess);
        // The empty-spec error wins over the disposed one, so a bad request gets the same code
        // before and after disposal.
        EXPECT_EQ(ReportCode(*front, Dml::ViewSpec{}), Dml::EmptyRequestSpecification);
        std::unique_ptr<Dml::Subscription> subscription;
        EXPECT_EQ(SubscribeCode(*front, PatternSpec(), subscription), Dml::DisposedObjectAccess);
        EXPECT_FALSE(subscription);
    }
    const EditorCodes disposed = WriteCodes(*editor);
    EXPECT_EQ(disposed.Register, Dml::DisposedObjectAccess);
    EXPECT_EQ(disposed.Update, Dml::DisposedObjectAccess);
    EXPECT_EQ(disposed.Unregister, Dml::DisposedObjectAccess);
    // The refused requests above must not have been forwarded, so both inner counters are still at
    // 0.
    EXPECT_EQ(office->Calls.load(), 0);
    EXPECT_EQ(editorInner->Calls.load(), 0);

    // The null objects' error names its raise site "Create".
    SyncResult refusedReport, refusedWrite;
    auto reportJob = first->Report(Core::EntryPoint(), PatternSpec(),
                                   std::make_shared<DumpingReportReader>(), refusedReport);
    auto writeJob = editor->RegisterUnit(ObjectUnit(1), refusedWrite);
    for (const Common::Error& refused : {refusedReport.Result, refusedWrite.Result}) {
        // An assertion that stops the test, because the next line dereferences the info.
        ASSERT_NE(refused.GetInfo(), nullptr);
        EXPECT_STREQ(refused.GetInfo()->Function, "Create");
        EXPECT_EQ(Common::ToUtf8(refused.GetMessage()), "DML: Cannot access a disposed object.");
    }

    // A front end made afterwards registers anew; a second dispose-all is harmless.
    auto late = Dml::CreateDisposablePostOffice(registry, office);
    EXPECT_EQ(registry.GetCount(), 1u);
    EXPECT_EQ(ReportCode(*late, PatternSpec()), 0u);
    EXPECT_EQ(registry.DisposeAllAndWait().GetCode(), 0u);
    EXPECT_EQ(registry.DisposeAllAndWait().GetCode(), 0u);
    EXPECT_EQ(ReportCode(*late, PatternSpec()), Dml::DisposedObjectAccess);
}

}  // namespace
