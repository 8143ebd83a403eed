// The remote object registry and the remote post office against the loopback peer's service layer
// through its fake access point: what each operation sends, what reaches the caller's handler and
// reader, and the faults the peer can play (refused jobs, failed and cancelled calls, damaged
// replies); the post offices' subscriptions also over real sockets with the peer's view layer.
#include "remote_client_util.h"
#include "remote_subscription_test_util.h"

#include "common/trace.h"
#include "support/assertion_guard.h"
#include "dml/remote/remote_post_office.h"
#include "dml/remote/remote_subscription.h"
#include "dml/remote/remoting.h"

namespace RemoteClientTest {
namespace {

// ---- the object registry -------------------------------------------------------------------

TEST(RemoteObjectRegistryTest, EveryFormChangesTheServiceStore) {
    // Runs the same steps with the reply delivered inside the call and from another thread,
    // against a new peer both times, so no stored state carries over between the two rounds.
    for (Delivery delivery : {Delivery::InCall, Delivery::OtherThread}) {
        SCOPED_TRACE(static_cast<int>(delivery));
        Peer peer;
        peer.AccessPoint->SetDelivery(delivery);
        auto registry =
            Dml::Client::CreateRemoteObjectRegistry(peer.AccessPoint, &DefaultFactory());
        // One operation and the store it must leave behind. Name serves the failure trace; Run
        // starts the operation with the handler it is given and returns the job.
        struct Step {
            const char* Name;
            std::function<std::shared_ptr<Async::Job>(Async::ActionHandler&)> Run;
            std::vector<std::string> Stored;  // of seeds 1 to 4 afterwards
        };
        const auto dump = [](uint32_t seed, const char16_t* name) {
            return PorTest::Dump(*Thing(seed, name));
        };
        // These units outlive the steps that use them, unlike the temporaries passed to the view
        // forms below.
        const Por::Unit fourth(Thing(4, u"four"));
        const Por::ConstUnit firstKey(Share(ThingKey(1)));
        // The diff leads from "one" to "uno", so it fits the store only while seed 1 still has its
        // first name, which holds until the UpdateUnit step.
        const Por::Unit firstPatch(
            Por::MakePackedDiff(*Thing(1, u"one"), *Thing(1, u"uno"), DefaultFactory()));
        // The steps share one store and depend on their order. Register adds seed 4 as "vier";
        // Unregister must remove it again before RegisterUnit can add the same key as "four".
        // Later steps change seeds 1 and 2 and drop 3, so a step added or moved here alters the
        // expected store of the steps after it.
        const Step steps[] = {
            {"Register",
             [&](auto& h) { return registry->Register(*Thing(4, u"vier"), h); },
             {dump(1, u"one"), dump(2, u"two"), dump(3, u"three"), dump(4, u"vier")}},
            {"Unregister",
             [&](auto& h) { return registry->Unregister(*ThingKey(4), h); },
             {dump(1, u"one"), dump(2, u"two"), dump(3, u"three")}},
            {"RegisterUnit",
             [&](auto& h) { return registry->RegisterUnit(fourth, h); },
             {dump(1, u"one"), dump(2, u"two"), dump(3, u"three"), dump(4, u"four")}},
            {"UpdateUnit",
             [&](auto& h) { return registry->UpdateUnit(firstKey, firstPatch, h); },
             {dump(1, u"uno"), dump(2, u"two"), dump(3, u"three"), dump(4, u"four")}},
            {"Update",
             [&](auto& h) {
                 // Key and patch are temporaries that die when this statement ends, possibly
                 // before the other thread answers, so the operation must not refer to them after
                 // it returns.
                 return registry->Update(*ThingKey(2), *PatchOf(2, u"two", u"dos"), h);
             },
             {dump(1, u"uno"), dump(2, u"dos"), dump(3, u"three"), dump(4, u"four")}},
            {"UnregisterUnit",
             [&](auto& h) {
                 // Removes a seed from the middle, leaving 1, 2 and 4: the comparison would also
                 // notice a wrong object being removed.
                 return registry->UnregisterUnit(Por::ConstUnit(Share(ThingKey(3))), h);
             },
             {dump(1, u"uno"), dump(2, u"dos"), dump(4, u"four")}},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.Name);
            // Declared before the job, and so destroyed after it: the job never outlives the
            // handler it reports to.
            OnceHandler handler;
            std::shared_ptr<Async::Job> job = step.Run(handler);
            ASSERT_TRUE(job);
            const Common::Error result = handler.Wait();
            EXPECT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
            // The job goes before the completions are counted, so that a second completion caused
            // by its release would show as a count of 2.
            job.reset();
            EXPECT_EQ(handler.Count(), 1u);
            // Compares the whole store rather than the changed object, so a side effect on another
            // seed fails the step as well.
            EXPECT_EQ(peer.StoredDumps(), step.Stored);
        }
        // UpdateUnit and Update both arrive at the store as "Update", one call from either form.
        EXPECT_EQ(peer.Layer.Store().CountCalls("Update"), 2u);
    }
}

// Starts two calls, alters the caller's units while both are held back, then lets them go. The
// stored result shows which state of the units was sent.
TEST(RemoteObjectRegistryTest, ViewFormsSendCopiesTakenAtTheCall) {
    Peer peer;
    // Delayed delivery holds the calls until Release, which opens the gap in which the units can
    // be changed.
    peer.AccessPoint->SetDelivery(Delivery::Delayed);
    auto registry = Dml::Client::CreateRemoteObjectRegistry(peer.AccessPoint, &DefaultFactory());
    Por::Construction::UnitPtr object = Thing(4, u"four");
    Por::Construction::UnitPtr key = ThingKey(1);
    Por::Construction::UnitPtr patch =
        Por::MakePackedDiff(*Thing(1, u"one"), *Thing(1, u"uno"), DefaultFactory());
    // Two calls are pending at the same time, so each needs a handler of its own to be counted
    // separately.
    OnceHandler registered, updated;
    auto registerJob = registry->Register(*object, registered);
    auto updateJob = registry->Update(*key, *patch, updated);
    // The caller's units lose the traits that make them what they are before anything is sent.
    EXPECT_EQ(object->GetTraits().Remove(Por::Title("Is")), 1u);
    // The expected count of 1 proves that the trait was there and is now gone; with a count of 0
    // the unit would be unchanged and the test would show nothing.
    EXPECT_EQ(key->GetTraits().Remove(Por::Title("PrimaryKey")), 1u);
    EXPECT_EQ(patch->GetTraits().Remove(Por::Title("PackedDiff")), 1u);
    peer.AccessPoint->Release();
    EXPECT_TRUE(registered.Wait().IsSuccess());
    EXPECT_TRUE(updated.Wait().IsSuccess());
    registerJob.reset();
    updateJob.reset();
    // Seed 1 became "uno" and seed 4 was added, which needs the key, the patch and the object as
    // they were at the call, with their traits.
    EXPECT_EQ(peer.StoredDumps(),
              (std::vector<std::string>{
                  PorTest::Dump(*Thing(1, u"uno")), PorTest::Dump(*Thing(2, u"two")),
                  PorTest::Dump(*Thing(3, u"three")), PorTest::Dump(*Thing(4, u"four"))}));
}

// Plays five endings of one RegisterUnit call: refusal, transport failure, server failure, cancel,
// and loss of the registry. The handler must be completed exactly once in all five, with the code
// of the case, even when a cancel and the job's release follow.
TEST(RemoteObjectRegistryTest, OneCompletionWhateverEndsTheCall) {
    const Common::Error refusal(0x00AD0012, u"The connection is lost.", COMMON_LINE_TAG);
    const Common::Error serverFailure(0x00FC0020, u"DML: Object 'x' already exists.",
                                      COMMON_LINE_TAG);
    struct Case {
        const char* Name;
        // Runs before the registry is created and sets up the peer's fault or delivery.
        std::function<void(Peer&)> Arrange;
        // Between the call and the outcome: may release, cancel or drop the registry.
        std::function<void(Peer&, std::shared_ptr<Async::Job>&,
                           std::unique_ptr<Dml::Client::RemoteObjectRegistry>&)>
            Meanwhile;
        uint32_t Code;         // 0: success
        // True for the cases that keep the peer's undelayed delivery or fail at once; false for
        // the two that hold the call back and complete in Meanwhile or later.
        bool CompletedInCall;  // the handler was completed before the call returned
        // The peer starts with three objects, so 3 means that nothing was registered and 4 that
        // the new object arrived.
        size_t Stored;         // objects in the peer's store afterwards
    };
    const Case cases[] = {
        {"refused job", [&](Peer& p) { p.AccessPoint->FailCreateJob(refusal); }, nullptr,
         0x00AD0012, true, 3},
        {"transport failure",
         [&](Peer& p) {
             // Sets the error that the failing delivery reports; without it the call would end
             // with the peer's own ErrorNoAnswer.
             p.AccessPoint->SetFailure(refusal);
             p.AccessPoint->SetDelivery(Delivery::Failing);
         },
         nullptr, 0x00AD0012, true, 3},
        {"server failure", [&](Peer& p) { p.Layer.Store().FailNext("Register", serverFailure); },
         nullptr, 0x00FC0020, true, 3},
        {"cancelled before the reply",
         [](Peer& p) { p.AccessPoint->SetDelivery(Delivery::Delayed); },
         [](Peer& p, auto& job, auto&) {
             // The cancel comes before the release, so the request must not be carried out
             // afterwards: the store stays at 3 objects.
             job->Cancel();
             p.AccessPoint->Release();
         },
         ErrorCanceled, false, 3},
        {"registry released while the call runs",
         [](Peer& p) { p.AccessPoint->SetDelivery(Delivery::Delayed); },
         [](Peer& p, auto&, auto& registry) {
             // The running call must not depend on the registry that started it. With the registry
             // gone it still succeeds, and the store grows from 3 to 4.
             registry.reset();
             p.AccessPoint->Release();
         },
         0, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer;
        c.Arrange(peer);
        auto registry =
            Dml::Client::CreateRemoteObjectRegistry(peer.AccessPoint, &DefaultFactory());
        OnceHandler handler;
        const Por::Unit object(Thing(4, u"four"));
        std::shared_ptr<Async::Job> job = registry->RegisterUnit(object, handler);
        // A job is returned even when the access point refused to create one; the refusal reaches
        // the caller through the handler, not through a null job or an exception.
        ASSERT_TRUE(job);
        // Checked before Meanwhile runs, while a delayed call cannot have been completed yet.
        EXPECT_EQ(handler.Count(), c.CompletedInCall ? 1u : 0u);
        if (c.Meanwhile)
            c.Meanwhile(peer, job, registry);
        const Common::Error result = handler.Wait();
        if (c.Code == 0)
            EXPECT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
        else
            EXPECT_TRUE(DmlTest::HasCode(result, c.Code)) << std::hex << result.GetCode();
        // After completion: nothing more (a request whose job was refused reports the cancel as
        // a broken assertion, and does nothing).
        if (c.Name == std::string("refused job"))
            TestSupport::ExpectAssertions();
        job->Cancel();
        job.reset();
        // Taken after the late cancel and the release of the job, so it covers a repeated
        // completion from either.
        EXPECT_EQ(handler.Count(), 1u);
        EXPECT_EQ(peer.Layer.Store().Size(), c.Stored);
    }
}

// A null access point is refused by the factory itself with an exception, so no object that would
// fail at its first use is ever returned.
TEST(RemoteClientEntryTest, NoAccessPointIsADisposedObject) {
    // Runs the call and gives the code of the error it throws.
    const auto code = [](const std::function<void()>& call) {
        return PorTest::CatchError(call).GetCode();
    };
    EXPECT_EQ(code([] { Dml::Client::CreateRemoteViewProvider(nullptr); }), 0x00FC0017u);
    EXPECT_EQ(code([] { Dml::Client::CreateRemoteObjectRegistry(nullptr, &DefaultFactory()); }),
              0x00FC0017u);
    EXPECT_EQ(Common::ToUtf8(PorTest::CatchError([] {
                                 Dml::Client::CreateRemoteViewProvider(nullptr);
                             }).GetMessage()),
              "DML: Cannot access a disposed object.");
}

// ---- the post office -----------------------------------------------------------------------

TEST(RemotePostOfficeTest, TheViewManagerVersionChoosesThePostOffice) {
    // The interfaces the access point claims to offer, and the kind of post office they must lead
    // to.
    struct Case {
        std::vector<ServiceManagement::InterfaceInfo> Schema;
        int Expected;  // 1 plain, 2 channelled, 0 none (thrown)
    };
    // The entry that starts with 271 decides, wherever it stands in the list, and its second
    // number is the version: 1 gives the plain office, 2 and 7 the channelled one. The last schema
    // has no such entry, so there is no office to create.
    const Case cases[] = {
        {{{274, 1, 1, 1}, {271, 1, 1, 1}}, 1},
        {{{271, 2, 1, 1}}, 2},
        {{{271, 7, 1, 1}, {271, 1, 1, 1}}, 2},  // the first entry counts
        {{{274, 1, 1, 1}}, 0},
    };
    for (const Case& c : cases) {
        Peer peer;
        peer.AccessPoint->SetInterfaces(c.Schema);
        // The factory throws here, so there is no office whose type could be examined.
        if (c.Expected == 0) {
            EXPECT_EQ(PorTest::CatchError([&] {
                          Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);
                      }).GetCode(),
                      Binding::ErrorNoInterface);
            continue;
        }
        std::unique_ptr<Dml::PostOffice> office =
            Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);
        // The channelled office is also a RemotePostOffice, as the cast below expects in both
        // kinds, so only the cast to the derived type tells them apart.
        const bool channelled =
            dynamic_cast<Dml::Client::ChanneledRemotePostOffice*>(office.get()) != nullptr;
        EXPECT_TRUE(dynamic_cast<Dml::Client::RemotePostOffice*>(office.get()));
        EXPECT_EQ(channelled, c.Expected == 2);
    }
}

// Runs one report to its completion; the reader's objects and the result.
Common::Error RunReport(Dml::PostOffice& office, const Dml::ViewSpec& spec,
                        const std::shared_ptr<CollectingReader>& reader,
                        const Core::EntryPoint& entry = DmlTest::TestEntryPoint()) {
    // The handler lives on this stack frame, so the function has to wait for the completion before
    // it returns.
    OnceHandler handler;
    std::shared_ptr<Async::Job> job = office.Report(entry, spec, reader, handler);
    const Common::Error result = handler.Wait();
    job.reset();
    EXPECT_EQ(handler.Count(), 1u);
    return result;
}

// Looks at the options as the peer's store received them, in three situations: none given, a
// composite given, and something that is no composite.
TEST(RemotePostOfficeTest, ReportSendsACopyOfTheOptionsWithLimitAndEntryPoint) {
    using namespace PorTest;
    Peer peer;
    auto office = Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);
    const Core::EntryPoint entry = DmlTest::TestEntryPoint();
    // Builds a new unit at each use, since it becomes part of two different expected composites.
    // File and line are those carried by the test entry point.
    const auto expectedEntry = [&] {
        return Comp("ID", Factory().CreateUInt64(0), "File",
                    Str(u"tests/dml/api/store_test_util.h"), "Line", U32(42));
    };

    // No options: exactly the default limit and the caller's place.
    auto reader = std::make_shared<CollectingReader>();
    ASSERT_TRUE(RunReport(*office, AllThings(), reader, entry).IsSuccess());
    EXPECT_EQ(reader->Got().size(), 3u);
    auto calls = peer.Layer.Store().Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].Spec.Options);
    EXPECT_EQ(Dump(*calls[0].Spec.Options),
              Dump(*Comp("LimitOptions", U32(2000), "EntryPoint", expectedEntry())));

    // A caller's limit stays; the caller's options (with an entry point of their own) do not
    // change.
    const UnitPtr options =
        Share(Comp("LimitOptions", U32(1000), "EntryPoint", Comp(), "Other", Str(u"kept")));
    // The text is taken before the call, as a later dump of the same unit could not reveal a
    // change.
    const std::string before = Dump(*options);
    // Empties the log so that the next report is again the single call at index 0.
    peer.Layer.Store().ClearCalls();
    reader = std::make_shared<CollectingReader>();
    ASSERT_TRUE(RunReport(*office, AllThings(options), reader, entry).IsSuccess());
    EXPECT_EQ(Dump(*options), before);
    calls = peer.Layer.Store().Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The three members fare differently: the limit stays 1000 instead of 2000, the empty
    // EntryPoint is replaced by the caller's place, and the unknown "Other" passes through.
    EXPECT_EQ(Dump(*calls[0].Spec.Options), Dump(*Comp("LimitOptions", U32(1000), "EntryPoint",
                                                       expectedEntry(), "Other", Str(u"kept"))));

    // Options that are no composite are refused before anything is sent.
    OnceHandler handler;
    // The error is thrown out of Report itself, so the handler is not completed in addition.
    EXPECT_FALSE(PorTest::CatchError([&] {
                     office->Report(entry, AllThings(Share(U32(5))), reader, handler);
                 }).IsSuccess());
    EXPECT_EQ(handler.Count(), 0u);
    // The one call left in the log is that of the preceding report.
    EXPECT_EQ(peer.Layer.Store().Calls().size(), 1u);
}

// RunReport returns after the completion, so objects found in the reader afterwards were delivered
// by then. Both deliveries are tried, because the reader is called from another thread in the
// second.
TEST(RemotePostOfficeTest, EveryObjectReachesTheReaderBeforeTheCompletion) {
    for (Delivery delivery : {Delivery::InCall, Delivery::OtherThread}) {
        SCOPED_TRACE(static_cast<int>(delivery));
        Peer peer;
        peer.AccessPoint->SetDelivery(delivery);
        auto office = Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);

        // A reader throwing on the second of three objects still gets the third.
        Common::TraceCapture traces;
        auto reader = std::make_shared<CollectingReader>();
        // The reader throws on its second object, counted from 1.
        reader->ThrowAt = 2;
        ASSERT_TRUE(RunReport(*office, AllThings(), reader).IsSuccess());
        const std::vector<std::string> got = reader->Got();
        // The object that made the reader throw is not among those collected: "one" and "three"
        // remain, which puts the third object at index 1.
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], PorTest::Dump(*Thing(3, u"three")));
        // The reader's exception does not fail the report; it is visible only as a trace with this
        // code, and there must be one for one throw.
        size_t callbackTraces = 0;
        for (const Common::CapturedTrace& trace : traces.GetTraces())
            callbackTraces += trace.Code == ErrorCallback ? 1 : 0;
        EXPECT_EQ(callbackTraces, 1u);

        // An empty snapshot completes without a reader call.
        reader = std::make_shared<CollectingReader>();
        // Asks for a type that none of the stored objects has, so the snapshot is empty but valid.
        const Dml::ViewSpec nothing{
            Share(PorTest::WithTrait(PorTest::Comp(), "Is", PorTest::Str(u"Test::None"))), nullptr};
        ASSERT_TRUE(RunReport(*office, nothing, reader).IsSuccess());
        EXPECT_TRUE(reader->Got().empty());
    }
}

// The report still succeeds when one of its items holds no unit; the skipped item leaves a trace
// instead of an error.
TEST(RemotePostOfficeTest, AnEmptyItemOfTheReplyIsSkippedNotHandedToTheReader) {
    Peer peer;
    peer.AccessPoint->SetReplyHook(
        [](const LoopbackPeer::ReceivedRequest&, std::vector<uint8_t>& reply) {
            // Replaces the service's real answer by three items, the middle one empty, so an
            // object on either side of the gap has to arrive.
            reply = SnapshotReply({Share(Thing(1, u"one")), nullptr, Share(Thing(3, u"three"))});
        });
    auto office = Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);
    Common::TraceCapture traces;
    auto reader = std::make_shared<CollectingReader>();
    ASSERT_TRUE(RunReport(*office, AllThings(), reader).IsSuccess());
    EXPECT_EQ(reader->Got(), (std::vector<std::string>{PorTest::Dump(*Thing(1, u"one")),
                                                       PorTest::Dump(*Thing(3, u"three"))}));
    // Items are numbered from 0, so the empty one is "Object 1 "; the blank after the digit keeps
    // numbers such as 10 from matching.
    size_t skipped = 0;
    for (const Common::CapturedTrace& trace : traces.GetTraces())
        skipped +=
            trace.Level == 3 && Common::ToUtf8(trace.Text).find("Object 1 ") != std::string::npos;
    EXPECT_EQ(skipped, 1u);
}

// One office and one reader serve a failed report and then a cancelled one, so the final checks on
// the reader and the served calls cover both.
TEST(RemotePostOfficeTest, AFailedOrCancelledReportGivesNoObject) {
    Peer peer;
    auto office = Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);
    auto reader = std::make_shared<CollectingReader>();

    peer.AccessPoint->SetDelivery(Delivery::Failing);
    EXPECT_EQ(RunReport(*office, AllThings(), reader).GetCode(), LoopbackPeer::ErrorNoAnswer);

    peer.AccessPoint->SetDelivery(Delivery::Delayed);
    OnceHandler handler;
    auto job = office->Report(DmlTest::TestEntryPoint(), AllThings(), reader, handler);
    job->Cancel();
    // Waits before the release, so the cancel alone has to complete the handler, without any
    // answer from the peer.
    EXPECT_EQ(handler.Wait().GetCode(), ErrorCanceled);
    // Lets the held call go after its cancel; it must neither reach the service nor complete the
    // handler again.
    peer.AccessPoint->Release();
    job.reset();
    EXPECT_EQ(handler.Count(), 1u);
    EXPECT_TRUE(reader->Got().empty());
    EXPECT_EQ(peer.AccessPoint->CallsServed(), 0u);
}

// Occupies the caller's slot before a subscribe that fails, so that a cleared or replaced slot can
// be recognised by its pointer.
class IdleSubscription final : public Dml::Subscription {
public:
    std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader&,
                                         Async::ActionHandler& handler) override {
        // Completes at once and leaves the reader untouched.
        return Async::ReportSuccess(handler);
    }
};

// Fails both kinds of subscription, once by a failing call and once by a refused job. The error
// arrives through the handler, while the slot keeps what it held.
TEST(RemotePostOfficeTest, AFailedSubscribeCompletesOnceAndLeavesTheSlotAlone) {
    const Common::Error refusal(0x00AD0012, u"The connection is lost.", COMMON_LINE_TAG);
    struct Case {
        const char* Name;
        bool Channelled;
        std::function<void(Peer&)> Arrange;
        uint32_t Code;
        bool Job;  // a job is returned (the channelled office returns none when it cannot
                   // subscribe at all)
    };
    const Case cases[] = {
        {"dynamic view, call fails", false,
         [](Peer& p) { p.AccessPoint->SetDelivery(Delivery::Failing); },
         LoopbackPeer::ErrorNoAnswer, true},
        {"dynamic view, job refused", false,
         [&](Peer& p) { p.AccessPoint->FailCreateJob(refusal); }, 0x00AD0012, true},
        {"channel, the service subscription fails", true,
         [](Peer& p) { p.AccessPoint->SetDelivery(Delivery::Failing); },
         LoopbackPeer::ErrorNoAnswer, false},
        {"channel, job refused", true, [&](Peer& p) { p.AccessPoint->FailCreateJob(refusal); },
         0x00AD0012, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Peer peer;
        c.Arrange(peer);
        std::unique_ptr<Dml::PostOffice> office;
        // Builds the office directly, so the case picks the kind and no interface list has to be
        // arranged.
        if (c.Channelled)
            office = std::make_unique<Dml::Client::ChanneledRemotePostOffice>(peer.AccessPoint);
        else
            office = std::make_unique<Dml::Client::RemotePostOffice>(peer.AccessPoint);
        std::unique_ptr<Dml::Subscription> slot = std::make_unique<IdleSubscription>();
        // Remembers the address, because the slot is passed to Subscribe, which could put another
        // subscription in it.
        Dml::Subscription* const held = slot.get();
        OnceHandler handler;
        auto reader = std::make_shared<CollectingReader>();
        std::shared_ptr<Async::Job> job =
            office->Subscribe(DmlTest::TestEntryPoint(), AllThings(), reader, slot, handler);
        EXPECT_EQ(static_cast<bool>(job), c.Job);
        const Common::Error result = handler.Wait();
        EXPECT_TRUE(DmlTest::HasCode(result, c.Code)) << std::hex << result.GetCode();
        job.reset();
        EXPECT_EQ(handler.Count(), 1u);
        EXPECT_EQ(slot.get(), held);
        EXPECT_TRUE(reader->Got().empty());
        // The failures happen ahead of the service, so no request may have been served.
        EXPECT_EQ(peer.AccessPoint->CallsServed(), 0u);
    }
}

// ---- subscriptions over the network peer -----------------------------------------------------

struct SubscribingStand : RemoteSubscriptionTest::NetworkStand {
    // Fills the store before any office exists. The qualified Peer::NameOf is needed because the
    // stand has a member called Peer that hides the type of that name.
    SubscribingStand() {
        for (uint32_t seed = 1; seed <= 3; ++seed)
            Peer.Service.Store().Put(*Thing(seed, RemoteClientTest::Peer::NameOf(seed)));
    }
    // Subscribes to every test object and waits for the completion, which must be a success
    // that delivered the three objects.
    std::unique_ptr<Dml::Subscription> Subscribe(Dml::PostOffice& office) {
        // Starts empty and is filled by a successful Subscribe; ownership then passes to the
        // caller.
        std::unique_ptr<Dml::Subscription> slot;
        OnceHandler handler;
        auto reader = std::make_shared<CollectingReader>();
        std::shared_ptr<Async::Job> job =
            office.Subscribe(DmlTest::TestEntryPoint(), AllThings(), reader, slot, handler);
        EXPECT_TRUE(job);
        const Common::Error result = handler.Wait();
        EXPECT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
        // Read after the completion, so the three objects of the first snapshot must have been
        // handed over by then.
        EXPECT_EQ(reader->Got().size(), 3u);
        EXPECT_EQ(handler.Count(), 1u);
        return slot;
    }
};

// Reads the next news of a subscription to its completion; its text.
std::string ReadNext(Dml::Subscription& subscription) {
    // The text marks an added object with a plus sign: an update that brings "a" reads as "+a".
    RemoteSubscriptionTest::TextReader reader;
    RemoteSubscriptionTest::CountingHandler handler;
    std::shared_ptr<Async::Job> job = subscription.ReadNews(reader, handler);
    EXPECT_TRUE(handler.Wait());
    EXPECT_EQ(handler.GetCode(), 0u);
    return reader.Get();
}

// Follows a dynamic view through its life: opened by the subscribe, read for one update, and
// closed when the subscription is destroyed.
TEST(RemotePostOfficeTest, ADynamicViewSubscriptionReadsItsViewsUpdates) {
    SubscribingStand stand;
    Dml::Client::RemotePostOffice office(stand.AccessPoint);
    std::unique_ptr<Dml::Subscription> subscription = stand.Subscribe(office);
    ASSERT_TRUE(dynamic_cast<Dml::Client::StandaloneRemoteSubscription*>(subscription.get()));
    EXPECT_EQ(stand.Views.Count("OpenDynamicView"), 1u);
    stand.Views.QueueViewBatches({{LoopbackPeer::ChannelUpdate(0, u"a")}});
    EXPECT_EQ(ReadNext(*subscription), "+a");
    subscription.reset();
    // Waits for the call instead of reading the count, as the close may reach the peer after the
    // reset has returned.
    EXPECT_TRUE(stand.Views.WaitForCount("CloseView", 1));
}

// Two subscriptions of one office share a single service subscription and differ by their interest
// number.
TEST(RemotePostOfficeTest, TwoChannelledSubscriptionsShareOneDispatcher) {
    SubscribingStand stand;
    // Declared outside the office's scope, yet emptied inside it, so that the removed interests
    // can be checked while the office still exists.
    std::vector<std::unique_ptr<Dml::Subscription>> channels;
    {
        Dml::Client::ChanneledRemotePostOffice office(stand.AccessPoint);
        for (int i = 0; i < 2; ++i) {
            channels.push_back(stand.Subscribe(office));
            ASSERT_TRUE(dynamic_cast<Dml::Client::RemoteChannel*>(channels.back().get()));
        }
        // The first subscribe creates the service subscription and the second reuses it; both add
        // an interest of their own.
        EXPECT_EQ(stand.Views.Count("Subscribe"), 1u);
        EXPECT_EQ(stand.Views.Count("AddInterest"), 2u);

        // The peer numbers the interests 300 and 301; one pull of the one subscription brings
        // each channel its own updates.
        RemoteSubscriptionTest::Feed(stand, {{LoopbackPeer::ChannelUpdate(301, u"b"),
                                              LoopbackPeer::ChannelUpdate(300, u"a")}});
        // The batch lists 301 before 300, but the first channel reads "+a": updates are assigned
        // by interest number and not by their position.
        EXPECT_EQ(ReadNext(*channels[0]), "+a");
        EXPECT_EQ(ReadNext(*channels[1]), "+b");
        EXPECT_EQ(stand.Views.Count("ReadSubscription"), 2u);
        // Destroying the channels withdraws their two interests, which the peer may see a little
        // later.
        channels.clear();
        EXPECT_TRUE(stand.Views.WaitForCount("RemoveInterest", 2));
    }
    // The dispatcher went with the post office.
    EXPECT_EQ(stand.Views.Unsubscribed(), std::vector<uint32_t>{200});
}

}  // namespace
}  // namespace RemoteClientTest
