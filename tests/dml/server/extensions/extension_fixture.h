/*
 * Test doubles and helpers that drive post offices and turn what comes back into copied units or
 * dump strings. The offices sit on the request side: one answers by itself and stores its
 * requests, the other forwards to a target and puts its own handler in between, so that an end is
 * logged before the client hears of it. The readers sit on the receiving side and copy or dump a
 * unit inside the callback that brings it. ExtensionCore joins these to a store: its writes and
 * its Report pass through ExtRunAndWait, which makes a blocking call of a request that ends
 * through a handler.
 */
#pragma once
// Pieces of the request-extension tests: post offices that record or observe what reaches them,
// readers that keep dumps of what they receive, and a core over a real SQLite v2 store with
// objects that refer to each other by key.
#include "dml/server/core/core.h"
#include "dml/server/extensions/extension_engine.h"

#include "async/waiting_handler.h"
#include "dml/server/gateway/data_gateway_fixture.h"
#include "por/unit/unit_copy.h"
#include "por/diff/merge.h"
#include "por/diff/diff_builder.h"
#include "dml/api/object_key.h"
#include "por/utilities/unit_equality.h"
#include "async/life_cycle_completion.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ServerTest {

inline std::string ExtDump(const std::shared_ptr<const Por::View::Unit>& unit) {
    return unit ? DumpUnit(*unit) : "<none>";
}

// Waits (bounded) for a request's completion; the job stays held until then.
template <typename Start>
Common::Error ExtRunAndWait(Start start) {
    // Declared before the job, so that on return the job is released first, while the handler it
    // was started with still exists.
    ResultHandler handler;
    std::shared_ptr<Async::Job> job = start(handler);
    EXPECT_TRUE(handler.Wait()) << "request did not complete";
    // Only the code is carried over; the message and sub-error of the original are lost. With no
    // code present the result is a default Error, so it is the EXPECT above that marks a timeout
    // as a test failure.
    return handler.Code() ? Common::Error(*handler.Code(), Common::LineTag()) : Common::Error();
}

// A subscription whose ReadNews completes at once and delivers nothing.
class ExtQuietSubscription final : public Dml::Subscription {
public:
    std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader&,
                                         Async::ActionHandler& handler) override {
        return Async::ReportSuccess(handler);
    }
};

// Records every request's kind and view spec and completes it at once with success (or with
// Fail when set); a Subscribe gets a quiet subscription. Objects in Deliver are reported first.
class ExtRecordingOffice final : public Dml::PostOffice {
public:
    // Reader shares ownership of the caller's reader, so a test can report objects through it
    // after the request has completed. BranchResults uses this to play a late answer to an
    // outdated request.
    struct Request {
        bool Subscribe;
        Dml::ViewSpec Spec;
        std::shared_ptr<Dml::ReportReader> Reader;
    };
    std::vector<Request> Requests;
    // Reported anew for each request, and also when Fail is set: a failing request first hands out
    // these objects and then ends with the error.
    std::vector<Por::Unit> Deliver;
    Common::Error Fail;

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        // Stored before the reader or the handler is called, so anything they trigger already
        // finds this request in the list.
        Requests.push_back({true, spec, reader});
        for (const auto& object : Deliver)
            reader->OnSubject(object.GetUnit());
        // The slot is filled before the completion is reported, because the handler may use the
        // subscription right away. On failure the slot is left as the caller passed it.
        if (Fail.IsSuccess())
            subscription = std::make_unique<ExtQuietSubscription>();
        return Async::ReportCompletion(Fail, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        Requests.push_back({false, spec, reader});
        for (const auto& object : Deliver)
            reader->OnSubject(object.GetUnit());
        return Async::ReportCompletion(Fail, handler);
    }
};

// Passes requests on to a target office and keeps a log of their starts and ends ("S<n>" and
// "E<n>", numbered from 1 in start order); FailSubscribe makes that numbered Subscribe fail
// without reaching the target. Tells whether two requests ever ran at once.
class ExtObservingOffice final : public Dml::PostOffice {
public:
    // Only a reference is kept, so the target must outlive this office.
    explicit ExtObservingOffice(Dml::PostOffice& target) : Target(target) {}

    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(Guard);
        return Events;
    }
    // Looks at the highest number of requests in progress at one time. The order S1 E1 S2 E2 peaks
    // at 1 and gives false; S1 S2 E1 E2 peaks at 2 and gives true.
    bool Overlapped() const { return MaxRunning.load() > 1; }
    int Started() {
        std::lock_guard<std::mutex> lock(Guard);
        return StartedCount;
    }
    // Compared with a request's number, which starts at 1, so the default 0 matches none. Report
    // draws from the same numbers: after one Report, the first Subscribe is number 2. A value that
    // falls on a Report has no effect.
    int FailSubscribe = 0;
    // Rises when a successful Subscribe hands its subscription to the client and falls when the
    // client destroys it. The subscriptions refer to this counter, so the office must outlive
    // them.
    std::atomic<int> LiveSubscriptions{0};

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint& entryPoint,
                                          const Dml::ViewSpec& spec,
                                          const std::shared_ptr<Dml::ReportReader>& reader,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        auto end = Begin(handler);
        // The target writes its subscription into the End's own Inner, and the client's slot is
        // filled on completion with the counting wrapper. The slot must therefore stay valid until
        // the request has ended.
        end->ClientSlot = &subscription;
        // The refusal also goes through the End, so it gets its "E" entry and lowers the running
        // count like a forwarded request.
        if (end->Number == FailSubscribe)
            return Async::ReportCompletion(
                Common::Error(0x00FC7401, u"child fails", Common::LineTag()), *end);
        // The End is the handler given to the target, and the local pointer is its only owner
        // here. It is bound to the returned job because the request may complete after this call
        // has returned.
        return Async::Detail::BindLifeCycle(
            Target.Subscribe(entryPoint, spec, reader, end->Inner, *end), end);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint& entryPoint,
                                       const Dml::ViewSpec& spec,
                                       const std::shared_ptr<Dml::ReportReader>& reader,
                                       Async::ActionHandler& handler) override {
        auto end = Begin(handler);
        return Async::Detail::BindLifeCycle(Target.Report(entryPoint, spec, reader, *end), end);
    }

private:
    // Counts itself among the live subscriptions while it exists.
    class CountedSubscription final : public Dml::Subscription {
    public:
        CountedSubscription(std::unique_ptr<Dml::Subscription> inner, std::atomic<int>& live)
            : Inner(std::move(inner)), Live(live) {
            ++Live;
        }
        // The count falls before Inner is destroyed, since a destructor's body runs ahead of the
        // release of the members.
        ~CountedSubscription() override { --Live; }
        std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader& reader,
                                             Async::ActionHandler& handler) override {
            return Inner->ReadNews(reader, handler);
        }

    private:
        std::unique_ptr<Dml::Subscription> Inner;
        std::atomic<int>& Live;
    };

    // One per request, standing between the target and the client. Completed logs the end, hands
    // over the subscription, lowers the running count and calls the client last, so the client
    // finds all of this done.
    struct End final : Async::ActionHandler {
        ExtObservingOffice* Owner = nullptr;
        Async::ActionHandler* Client = nullptr;
        int Number = 0;
        std::unique_ptr<Dml::Subscription>* ClientSlot = nullptr;
        std::unique_ptr<Dml::Subscription> Inner;
        void Completed(const Common::Error& result) override {
            {
                // The lock covers the log entry alone. The client may start its next request from
                // inside Completed, and Begin takes the same non-recursive mutex, so holding it
                // across that call would deadlock.
                std::lock_guard<std::mutex> lock(Owner->Guard);
                Owner->Events.push_back("E" + std::to_string(Number));
            }
            // Report leaves ClientSlot null, and a failed Subscribe must not fill the slot; in
            // both cases nothing is handed over.
            if (result.IsSuccess() && ClientSlot && Inner)
                *ClientSlot = std::make_unique<CountedSubscription>(std::move(Inner),
                                                                    Owner->LiveSubscriptions);
            // Must come before the client is called: a client that starts its next request from
            // there would otherwise be counted together with this one, and Overlapped would report
            // an overlap for strictly sequential requests.
            --Owner->Running;
            Client->Completed(result);
        }
    };

    // Number, "S" entry and running count are taken under one lock, so the "S" entries stand in
    // the log in the order of their numbers.
    std::shared_ptr<End> Begin(Async::ActionHandler& client) {
        auto end = std::make_shared<End>();
        end->Owner = this;
        end->Client = &client;
        std::lock_guard<std::mutex> lock(Guard);
        end->Number = ++StartedCount;
        Events.push_back("S" + std::to_string(end->Number));
        const int now = ++Running;
        // A separate load and store is enough here, because MaxRunning is written only under
        // Guard.
        if (now > MaxRunning.load())
            MaxRunning = now;
        return end;
    }

    Dml::PostOffice& Target;
    // Protects Events and StartedCount. Running and MaxRunning are atomic because Completed lowers
    // the one and Overlapped reads the other without this lock.
    std::mutex Guard;
    std::vector<std::string> Events;
    int StartedCount = 0;
    std::atomic<int> Running{0};
    std::atomic<int> MaxRunning{0};
};

// Keeps deep copies of the reported objects.
class ExtCopyingReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        std::lock_guard<std::mutex> lock(Guard);
        // The reader gets a plain reference, which gives no hold on the object after the call;
        // hence the copy.
        Objects.push_back(SharedUnit(Por::Util::CopyUnit(object, PorTest::Factory())));
    }
    std::vector<SharedUnit> Received() {
        std::lock_guard<std::mutex> lock(Guard);
        return Objects;
    }

private:
    std::mutex Guard;
    std::vector<SharedUnit> Objects;
};

// Equal units in the same order; the dumps of both sides otherwise.
inline ::testing::AssertionResult ExtSameUnits(const std::vector<SharedUnit>& got,
                                            const std::vector<Por::Unit>& want) {
    // Differing sizes make this false at once, so the loop does not run and want[i] stays in
    // range. With 3 units got and 2 wanted, nothing is compared and both lists are dumped.
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i)
        same = Por::Util::UnitsEqual(*got[i], want[i].GetUnit());
    if (same)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "got:";
    for (const auto& unit : got)
        failure << "\n  " << DumpUnit(*unit);
    failure << "\nwant:";
    for (const auto& unit : want)
        failure << "\n  " << DumpUnit(unit.GetUnit());
    return failure;
}

// Records notices as "+dump", "~key" and "-key".
class ExtNoticeRecorder final : public Dml::SubscriptionReader {
public:
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& object) override { Add("+" + DumpUnit(object)); }
    void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override {
        // The diff follows the key after a blank, so a test interested only in the key can compare
        // the beginning of the notice.
        Add("~" + DumpUnit(key) + " " + DumpUnit(diff));
    }
    void OnSubjectDeleted(const Por::View::Unit& key) override { Add("-" + DumpUnit(key)); }
    // Hands out the notices gathered since the last Take and leaves the list empty, so successive
    // calls show what each step of a test has added.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(Guard);
        return std::exchange(Notices, {});
    }

private:
    void Add(std::string notice) {
        std::lock_guard<std::mutex> lock(Guard);
        Notices.push_back(std::move(notice));
    }
    std::mutex Guard;
    std::vector<std::string> Notices;
};

// Keeps the objects a subscription's notices describe, by the dump of their key.
class ExtMirror final : public Dml::SubscriptionReader {
public:
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    // Nothing in this class is locked, so Objects and Notices should be read only when no notice
    // can be arriving. A creation for a key already held replaces the held object.
    void OnSubjectCreated(const Por::View::Unit& object) override {
        ++Notices;
        Objects[DumpUnit(Dml::GetObjectKey(object))] =
            SharedUnit(Por::Util::CopyUnit(object, PorTest::Factory()));
    }
    void OnSubjectChanged(const Por::View::Unit& key, const Por::View::Unit& diff) override {
        ++Notices;
        // For an unknown key operator[] adds an empty entry. The EXPECT reports that, and the
        // check after it keeps the merge from dereferencing null.
        SharedUnit& object = Objects[DumpUnit(key)];
        EXPECT_TRUE(object) << "change of an unknown object";
        if (object)
            object = SharedUnit(Por::Merge(*object, diff, PorTest::Factory()));
    }
    void OnSubjectDeleted(const Por::View::Unit& key) override {
        ++Notices;
        // erase returns the number of entries removed, which is 0 for a key that is not held.
        EXPECT_EQ(Objects.erase(DumpUnit(key)), 1u) << "deletion of an unknown object";
    }
    std::map<std::string, SharedUnit> Objects;
    int Notices = 0;
};

// IdOf and RefTo build the same guid from the same number and differ only in the trait, so
// RefTo(1) refers to the object whose key is IdOf(1).
inline PorTest::UnitPtr IdOf(uint32_t n) {
    return PorTest::WithTrait(PorTest::Guid(n), "PrimaryKey", PorTest::Nil());
}
inline PorTest::UnitPtr RefTo(uint32_t n) {
    return PorTest::WithTrait(PorTest::Guid(n), "ForeignKey", PorTest::Nil());
}
// A referenced object: {"ObjectID": n, "ChildName": name, "Parent": ref to parent, if any}.
inline Por::Unit Child(uint32_t n, const char16_t* name, uint32_t parent = 0) {
    // 0 stands for "no parent" and leaves the property out, so an object numbered 0 cannot be
    // given as parent here.
    if (parent)
        return Por::Unit(PorTest::Comp("ObjectID", IdOf(n), "ChildName", PorTest::Str(name),
                                       "Parent", RefTo(parent)));
    return Por::Unit(PorTest::Comp("ObjectID", IdOf(n), "ChildName", PorTest::Str(name)));
}
// A parent: {"ObjectID": n, "ParentName": name, "Ref": value}.
inline Por::Unit Parent(uint32_t n, const char16_t* name, PorTest::UnitPtr ref) {
    // A null ref leaves "Ref" out altogether, which differs from a "Ref" that holds Nil.
    if (!ref)
        return Por::Unit(PorTest::Comp("ObjectID", IdOf(n), "ParentName", PorTest::Str(name)));
    return Por::Unit(
        PorTest::Comp("ObjectID", IdOf(n), "ParentName", PorTest::Str(name), "Ref", std::move(ref)));
}

// A core over an SQLite v2 store, its front ends, and helpers to write and read.
struct ExtensionCore {
    // Must stay the first member: the core is built from its configuration, patterns and provider.
    // Members are destroyed in reverse order, so office, registry and core go before it.
    GatewayFixture Base{StoreKind::SqliteV2};
    std::unique_ptr<Dml::ServerCore> Core =
        Dml::CreateCoreImpl(Base.Config, *Base.Patterns, Base.Provider, PorTest::Factory());
    std::unique_ptr<Dml::ObjectRegistry> Registry = Core->GetObjectRegistry();
    std::unique_ptr<Dml::PostOffice> Office = Core->GetPostOffice();

    void Put(const Por::Unit& object) {
        // A failed ASSERT leaves only this helper, not the calling test, which goes on unless it
        // checks for fatal failures itself.
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) { return Registry->RegisterUnit(object, h); })
                      .GetCode(),
                  0u);
    }
    // Changes a stored object from `before` to `after` (same key).
    void Change(const Por::Unit& before, const Por::Unit& after) {
        const Por::Unit key(Por::Util::CopyUnit(Dml::GetObjectKey(before.GetUnit()), PorTest::Factory()));
        // The diff is made from the two units given, not from what the store holds, so `before`
        // has to match the stored state for the update to lead to `after`.
        const Por::Unit diff(Por::MakePackedDiff(before.GetUnit(), after.GetUnit(), PorTest::Factory()));
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return Registry->UpdateUnit(Por::ConstUnit(key), diff, h);
                  }).GetCode(),
                  0u);
    }
    void Remove(uint32_t n) {
        const Por::Unit key(IdOf(n));
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return Registry->UnregisterUnit(Por::ConstUnit(key), h);
                  }).GetCode(),
                  0u);
    }
    // Blocks until the report ends and returns the objects received up to then, also after a
    // failure. With `result` given, the caller gets the error and must judge it; without it,
    // anything but code 0 fails the test.
    std::vector<SharedUnit> Report(Dml::PostOffice& office, const Por::Unit& pattern,
                                    Common::Error* result = nullptr) {
        auto reader = std::make_shared<ExtCopyingReader>();
        // The pattern is copied, so the spec owns its own and the caller's unit stays untouched.
        // The second field is the options; none are given.
        const Dml::ViewSpec spec{SharedUnit(Por::Util::CopyUnit(pattern.GetUnit(), PorTest::Factory())),
                                 nullptr};
        const Common::Error done = ExtRunAndWait(
            [&](Async::ActionHandler& h) { return office.Report(Core::EntryPoint(), spec, reader, h); });
        if (result)
            *result = done;
        else
            EXPECT_EQ(done.GetCode(), 0u);
        return reader->Received();
    }
};

}  // namespace ServerTest
