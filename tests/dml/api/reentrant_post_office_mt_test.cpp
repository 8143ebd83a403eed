#include "dml/api/reentrant_post_office.h"

#include "scripted_office.h"

#include "async/execution_service.h"
#include "async/service.h"
#include "dml/api/errors.h"
#include "dml/api/options_accessors.h"
#include "por/unit/in_memory_unit.h"
#include "por/utilities/unit_printer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ReentrantPostOfficeTests {

using namespace DmlTest;

std::string NameOf(const Por::View::Unit& object) {
    const Por::ConstUnit name = Por::ConstUnit(object).Child("Name");
    return name.IsValid() ? Common::ToUtf8(Por::Util::UnitToString(name.GetUnit())) : "?";
}

std::vector<std::string> Names(std::initializer_list<const char16_t*> names) {
    std::vector<std::string> dumped;
    for (const char16_t* name : names)
        dumped.push_back(Dump(*Str(name)));
    return dumped;
}

Async::ExecutionService& Executor() { return *Async::GetService()->GetExecutionService(); }

// {"ReentrantNotifications": flag}, or options without it when flag is null.
Dml::ViewSpec SpecWith(UnitPtr flag) {
    Dml::ViewSpec spec = Dml::MakeTypeViewSpec(ThingType, Factory());
    spec.Options = flag ? Share(Comp("ReentrantNotifications", std::move(flag))) : Share(Comp());
    return spec;
}
Dml::ViewSpec Reentrant() { return SpecWith(Bool(true)); }

// A plain reader as a client writes it. It records each object's name and thread, may block on
// one object until released and may throw on one. It fails the test when called for two objects
// at once, on the thread that made the request, or with a unit of the office itself.
class RecordingReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;

    const std::thread::id Requester = std::this_thread::get_id();
    std::set<const Por::View::Unit*> Originals;
    size_t BlockAt = 0;
    size_t ThrowAt = 0;
    const Common::Error Thrown = Common::Error(0x00FC7741, u"reader refuses", Common::LineTag());

    void OnSubject(const Por::View::Unit& object) override {
        EXPECT_EQ(++InFlight, 1) << "two objects at once";
        EXPECT_NE(std::this_thread::get_id(), Requester);
        EXPECT_EQ(Originals.count(&object), 0u) << "the office's own unit, not a copy";
        size_t number;
        {
            std::unique_lock<std::mutex> lock(Guard);
            Received.push_back(NameOf(object));
            number = Received.size();
            if (number == BlockAt) {
                Blocked = true;
                Changed.notify_all();
                EXPECT_TRUE(Changed.wait_for(lock, LongWait, [&] { return Released; }));
            }
            Changed.notify_all();
        }
        --InFlight;
        if (number == ThrowAt)
            Common::ThrowError(Thrown);
    }

    bool WaitBlocked() {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, LongWait, [&] { return Blocked; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(Guard);
        Released = true;
        Changed.notify_all();
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(Guard);
        return Received;
    }
    // Whether a call is in progress.
    bool Busy() const { return InFlight.load() != 0; }

private:
    std::atomic<int> InFlight{0};
    std::mutex Guard;
    std::condition_variable Changed;
    std::vector<std::string> Received;
    bool Blocked = false;
    bool Released = false;
};

// Records its one result and what the reader had done by then; runs an optional step inside
// Completed.
class DoneHandler final : public Async::ActionHandler {
public:
    std::function<void()> Then;

    void Completed(const Common::Error& result) override {
        if (Then)
            Then();
        std::lock_guard<std::mutex> lock(Guard);
        EXPECT_FALSE(Result.has_value()) << "completed twice";
        Result = result;
        Changed.notify_all();
    }
    Common::Error Wait() {
        std::unique_lock<std::mutex> lock(Guard);
        EXPECT_TRUE(Changed.wait_for(lock, LongWait, [&] { return Result.has_value(); }));
        return Result.value_or(Common::Error(0x00FC77FF, u"never completed", Common::LineTag()));
    }
    bool IsDone() {
        std::lock_guard<std::mutex> lock(Guard);
        return Result.has_value();
    }

private:
    std::mutex Guard;
    std::condition_variable Changed;
    std::optional<Common::Error> Result;
};

// Whether every name of seen appears in all, in the same order.
bool IsInOrder(const std::vector<std::string>& seen, const std::vector<std::string>& all) {
    auto next = all.begin();
    for (const std::string& name : seen) {
        next = std::find(next, all.end(), name);
        if (next == all.end())
            return false;
        ++next;
    }
    return true;
}

// Objects o1..oN of the office, registered with the reader as units it must not receive.
void Fill(ScriptedOffice& office, RecordingReader& reader, size_t count) {
    for (size_t i = 1; i <= count; ++i) {
        const std::u16string name = u"o" + std::u16string(1, static_cast<char16_t>(u'0' + i));
        office.Objects.push_back(Share(Thing(static_cast<uint32_t>(i), name.c_str())));
        reader.Originals.insert(office.Objects.back().get());
    }
}

// An execution service that hands every call to the real one, except the one numbered FailAt
// (from 1, 0 for none), which fails at once. It records the result of each forwarded call, and
// lets the test know once the result has been passed on, so an office can wait until the
// asynchronizer is idle again.
class WatchingExecutor final : public Async::ExecutionService {
public:
    explicit WatchingExecutor(Async::ExecutionService& real, size_t failAt = 0)
        : Real(real), FailAt(failAt) {}
    // A relay may still be returning from its last completion when the test ends.
    ~WatchingExecutor() override {
        std::unique_lock<std::mutex> lock(Guard);
        EXPECT_TRUE(Changed.wait_for(lock, LongWait, [&] { return Completions == Relays.size(); }));
    }

    const Common::Error Failure = Common::Error(0x00FC7744, u"no pool thread", Common::LineTag());

    std::shared_ptr<Async::Job> Execute(Async::Action& action,
                                        std::shared_ptr<Async::ActionHandler> handler) override {
        return Real.Execute(action, std::move(handler));
    }
    std::unique_ptr<Async::Action> Detach(std::shared_ptr<Async::Action> action) override {
        return Real.Detach(std::move(action));
    }
    std::shared_ptr<Async::Job> Schedule(std::unique_ptr<Async::Action> action,
                                         Async::ActionHandler& handler) override {
        Relay* relay;
        {
            std::lock_guard<std::mutex> lock(Guard);
            if (++Calls == FailAt)
                return Async::ReportCompletion(Failure, handler);
            Relays.push_back(std::make_unique<Relay>(*this, handler, Calls));
            relay = Relays.back().get();
        }
        return Real.Schedule(std::move(action), *relay);
    }

    // The results of the forwarded calls by number (from 1).
    std::map<size_t, Common::Error> Forwarded() {
        std::lock_guard<std::mutex> lock(Guard);
        return Results;
    }

    bool WaitCompleted(size_t count) {
        std::unique_lock<std::mutex> lock(Guard);
        return Changed.wait_for(lock, LongWait, [&] { return Completions >= count; });
    }

private:
    class Relay final : public Async::ActionHandler {
    public:
        Relay(WatchingExecutor& owner, Async::ActionHandler& target, size_t number)
            : Owner(owner), Target(target), Number(number) {}
        void Completed(const Common::Error& result) override {
            {
                std::lock_guard<std::mutex> lock(Owner.Guard);
                Owner.Results[Number] = result;
            }
            Target.Completed(result);
            std::lock_guard<std::mutex> lock(Owner.Guard);
            ++Owner.Completions;
            Owner.Changed.notify_all();
        }

    private:
        WatchingExecutor& Owner;
        Async::ActionHandler& Target;
        const size_t Number;
    };

    Async::ExecutionService& Real;
    const size_t FailAt;
    std::mutex Guard;
    std::condition_variable Changed;
    size_t Calls = 0;
    size_t Completions = 0;
    std::vector<std::unique_ptr<Relay>> Relays;
    std::map<size_t, Common::Error> Results;
};

class ReentrantPostOfficeTest : public ::testing::TestWithParam<Delivery> {
protected:
    ReentrantPostOfficeTest() {
        auto inner = std::make_unique<ScriptedOffice>(GetParam());
        Office = inner.get();
        Decorator = std::make_unique<Dml::ReentrantPostOffice>(std::move(inner), Factory(),
                                                               Watcher);
    }

    std::shared_ptr<Async::Job> Report(const Dml::ViewSpec& spec, Async::ActionHandler& handler) {
        return Decorator->Report(Entry, spec, Reader, handler);
    }

    Core::EntryPoint Entry = TestEntryPoint();
    WatchingExecutor Watcher{Executor()};
    ScriptedOffice* Office;
    std::unique_ptr<Dml::ReentrantPostOffice> Decorator;
    std::shared_ptr<RecordingReader> Reader = std::make_shared<RecordingReader>();
};

TEST_P(ReentrantPostOfficeTest, OrdinaryRequestsPassThroughUnchanged) {
    Dml::ViewSpec noOptions = Dml::MakeTypeViewSpec(ThingType, Factory());
    noOptions.Options.reset();
    for (const Dml::ViewSpec& spec : {noOptions, SpecWith(nullptr), SpecWith(Bool(false))}) {
        {
            RecordingHandler done;
            const std::shared_ptr<Async::Job> job = Report(spec, done);
            EXPECT_EQ(Office->SeenReader, Reader.get());
            EXPECT_EQ(Office->SeenHandler, &done);
            EXPECT_EQ(job, Office->ReturnedJob);
            Office->Join();
            EXPECT_EQ(done.Result, Common::Success);
        }
        std::unique_ptr<Dml::Subscription> slot;
        RecordingHandler done;
        const std::shared_ptr<Async::Job> job =
            Decorator->Subscribe(Entry, spec, Reader, slot, done);
        EXPECT_EQ(Office->SeenReader, Reader.get());
        EXPECT_EQ(Office->SeenSlot, &slot);
        EXPECT_EQ(Office->SeenHandler, &done);
        EXPECT_EQ(job, Office->ReturnedJob);
        Office->Join();
    }
}

TEST_P(ReentrantPostOfficeTest, FlagOfAnotherKindThrowsAndStartsNothing) {
    const Dml::ViewSpec spec = SpecWith(Str(u"yes"));
    RecordingHandler done;
    std::unique_ptr<Dml::Subscription> slot;
    EXPECT_THROW(Report(spec, done), Common::Error);
    EXPECT_THROW(Decorator->Subscribe(Entry, spec, Reader, slot, done), Common::Error);
    EXPECT_EQ(Office->Requests.load(), 0);
    EXPECT_FALSE(done.Result.has_value());
}

TEST_P(ReentrantPostOfficeTest, MissingReaderFailsAtOnce) {
    RecordingHandler reported;
    const std::shared_ptr<Async::Job> job = Decorator->Report(Entry, Reentrant(), nullptr, reported);
    std::unique_ptr<Dml::Subscription> slot;
    RecordingHandler subscribed;
    const std::shared_ptr<Async::Job> subscription =
        Decorator->Subscribe(Entry, Reentrant(), nullptr, slot, subscribed);
    for (const RecordingHandler* done : {&reported, &subscribed}) {
        ASSERT_TRUE(done->Result.has_value());
        EXPECT_EQ(done->Result->GetCode(), Dml::ErrorCode::NullPointer);
    }
    EXPECT_EQ(Office->Requests.load(), 0);
}

TEST_P(ReentrantPostOfficeTest, CopiesReachTheReaderOnPoolThreadsOneAtATimeInOrder) {
    Fill(*Office, *Reader, 5);
    DoneHandler done;
    size_t seenAtCompletion = 0;
    done.Then = [&] { seenAtCompletion = Reader->Names().size(); };
    const std::shared_ptr<Async::Job> job = Report(Reentrant(), done);
    EXPECT_EQ(done.Wait(), Common::Success);
    EXPECT_EQ(seenAtCompletion, 5u);
    EXPECT_EQ(Reader->Names(), Names({u"o1", u"o2", u"o3", u"o4", u"o5"}));
}

// The office goes on delivering while the reader is held on the second object; the caller's
// handler waits for the reader to take the last one.
TEST_P(ReentrantPostOfficeTest, BlockedReaderDoesNotHoldUpTheOffice) {
    Fill(*Office, *Reader, 5);
    Reader->BlockAt = 2;
    DoneHandler done;
    const std::shared_ptr<Async::Job> job = Report(Reentrant(), done);
    ASSERT_TRUE(Reader->WaitBlocked());
    ASSERT_TRUE(Office->WaitDone());
    EXPECT_EQ(Office->Delivered(), 5u);
    EXPECT_FALSE(done.IsDone());
    Reader->Release();
    EXPECT_EQ(done.Wait(), Common::Success);
    EXPECT_EQ(Reader->Names(), Names({u"o1", u"o2", u"o3", u"o4", u"o5"}));
}

TEST_P(ReentrantPostOfficeTest, ReportOfNothingNeverCallsTheReader) {
    for (const Common::Error& result :
         {Common::Success, Common::Error(0x00FC7742, u"office down", Common::LineTag())}) {
        Office->Result = result;
        DoneHandler done;
        const std::shared_ptr<Async::Job> job = Report(Reentrant(), done);
        const Common::Error answer = done.Wait();
        EXPECT_EQ(answer.IsSuccess(), result.IsSuccess());
        EXPECT_TRUE(result.IsSuccess() || HasCode(answer, result.GetCode()));
        EXPECT_TRUE(Reader->Names().empty());
        Office->Join();
    }
}

TEST_P(ReentrantPostOfficeTest, ReaderErrorIsTheResultOfItsDelivery) {
    Fill(*Office, *Reader, 5);
    Reader->ThrowAt = 3;
    DoneHandler done;
    const std::shared_ptr<Async::Job> job = Report(Reentrant(), done);
    const Common::Error result = done.Wait();
    // The third delivery ends with the very error the reader threw, and the caller gets it.
    std::map<size_t, Common::Error> deliveries = Watcher.Forwarded();
    ASSERT_GE(deliveries.size(), 3u);
    EXPECT_TRUE(deliveries[1].IsSuccess());
    EXPECT_TRUE(deliveries[2].IsSuccess());
    EXPECT_EQ(deliveries[3].GetInfo(), Reader->Thrown.GetInfo());
    bool carried = false;
    for (Common::Error link = result; !link.IsSuccess(); link = link.GetSubError())
        carried = carried || link.GetInfo() == Reader->Thrown.GetInfo();
    EXPECT_TRUE(carried) << Common::ToUtf8(result.GetMessage());
    const std::vector<std::string> seen = Reader->Names();
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              Names({u"o1", u"o2", u"o3"}));
    EXPECT_LE(seen.size(), 5u);
}

// The office fails while the reader still handles the first object: the objects still waiting
// are dropped, and the caller hears of the failure only after the reader has returned. The
// caller frees its reader in its handler; nothing may touch it afterwards.
TEST_P(ReentrantPostOfficeTest, InnerFailureWaitsForTheRunningDelivery) {
    Fill(*Office, *Reader, 3);
    Office->Result = Common::Error(0x00FC7743, u"office failed", Common::LineTag());
    Reader->BlockAt = 1;
    // The office goes on only once the reader holds the first object; otherwise the failure
    // could drop that one too.
    Office->AfterObject = [this](size_t number) {
        if (number == 1) {
            EXPECT_TRUE(Reader->WaitBlocked());
        }
    };
    std::weak_ptr<RecordingReader> watched = Reader;
    bool busyAtCompletion = true;
    DoneHandler done;
    done.Then = [&] {
        busyAtCompletion = Reader->Busy();
        Reader.reset();
    };
    const std::shared_ptr<Async::Job> job = Report(Reentrant(), done);
    ASSERT_TRUE(watched.lock()->WaitBlocked());
    ASSERT_TRUE(Office->WaitDone());
    EXPECT_FALSE(done.IsDone());
    std::vector<std::string> seen;
    {
        const std::shared_ptr<RecordingReader> reader = watched.lock();
        ASSERT_TRUE(reader);
        reader->Release();
        // This test's own reference goes before the handler frees the reader.
    }
    const Common::Error result = done.Wait();
    EXPECT_TRUE(HasCode(result, 0x00FC7743)) << Common::ToUtf8(result.GetMessage());
    EXPECT_FALSE(busyAtCompletion);
    EXPECT_TRUE(watched.expired());
}

// The third hand-off fails while nothing else is running, so the asynchronizer refuses the third
// object: the reader never sees objects three to five, and the caller gets the refusal (the
// asynchronizer answers the first failure it met, ahead of the reading's own result).
TEST(ReentrantRefusalTest, RefusedObjectAndTheRestNeverReachTheReader) {
    for (const bool subscribe : {false, true}) {
        SCOPED_TRACE(subscribe ? "Subscribe" : "Report");
        WatchingExecutor executor(Executor(), 3);
        auto inner = std::make_unique<ScriptedOffice>(Delivery::OwnThread);
        ScriptedOffice& office = *inner;
        Dml::ReentrantPostOffice decorator(std::move(inner), Factory(), executor);
        auto reader = std::make_shared<RecordingReader>();
        Fill(office, *reader, 5);
        office.AfterObject = [&](size_t number) {
            if (number <= 2) {
                EXPECT_TRUE(executor.WaitCompleted(number));
            }
        };
        std::unique_ptr<Dml::Subscription> slot;
        DoneHandler done;
        const std::shared_ptr<Async::Job> job =
            subscribe ? decorator.Subscribe(TestEntryPoint(), Reentrant(), reader, slot, done)
                      : decorator.Report(TestEntryPoint(), Reentrant(), reader, done);
        const Common::Error result = done.Wait();
        EXPECT_TRUE(HasCode(result, 0x00FC7744)) << Common::ToUtf8(result.GetMessage());
        EXPECT_EQ(reader->Names(), Names({u"o1", u"o2"}));
        EXPECT_EQ(slot != nullptr, subscribe);
        office.Join();
    }
}

// The office holds before its third object until the job is cancelled.
TEST(ReentrantCancelTest, CancelReachesTheDeliveringOffice) {
    auto inner = std::make_unique<ScriptedOffice>(Delivery::OwnThread);
    ScriptedOffice& office = *inner;
    Dml::ReentrantPostOffice decorator(std::move(inner), Factory(), Executor());
    auto reader = std::make_shared<RecordingReader>();
    Fill(office, *reader, 5);
    office.Hold = 3;
    DoneHandler done;
    const std::shared_ptr<Async::Job> job =
        decorator.Report(TestEntryPoint(), Reentrant(), reader, done);
    ASSERT_TRUE(office.WaitHeld());
    job->Cancel();
    const Common::Error result = done.Wait();
    EXPECT_TRUE(HasCode(result, Async::ErrorCode::Canceled)) << Common::ToUtf8(result.GetMessage());
    std::vector<std::string> seen = reader->Names();
    EXPECT_TRUE(office.ReturnedJob && static_cast<ScriptJob&>(*office.ReturnedJob).WasCancelled());
    // Any of the deliveries already queued may have been dropped by the cancellation too.
    EXPECT_TRUE(IsInOrder(seen, Names({u"o1", u"o2"})));
    office.Join();
}

// The office is done; the reader holds the first object while four wait. Cancelling drops those
// four with the cancellation error.
TEST(ReentrantCancelTest, CancelDropsThePendingDeliveries) {
    auto inner = std::make_unique<ScriptedOffice>(Delivery::InCall);
    ScriptedOffice& office = *inner;
    Dml::ReentrantPostOffice decorator(std::move(inner), Factory(), Executor());
    auto reader = std::make_shared<RecordingReader>();
    Fill(office, *reader, 5);
    reader->BlockAt = 1;
    DoneHandler done;
    const std::shared_ptr<Async::Job> job =
        decorator.Report(TestEntryPoint(), Reentrant(), reader, done);
    ASSERT_TRUE(reader->WaitBlocked());
    job->Cancel();
    reader->Release();
    const Common::Error result = done.Wait();
    ASSERT_TRUE(HasCode(result, Async::ErrorCode::Canceled)) << Common::ToUtf8(result.GetMessage());
    Common::Error cancelled = result;
    while (cancelled.GetCode() != Async::ErrorCode::Canceled)
        cancelled = cancelled.GetSubError();
    EXPECT_EQ(cancelled.GetMessage(), u"ASYNC: The operation has been canceled.");
    EXPECT_EQ(reader->Names(), Names({u"o1"}));
}

// A plain subscription reader: records "created a", "changed a>b" and "deleted a" with the same
// checks as RecordingReader.
class RecordingNewsReader final : public Dml::SubscriptionReader {
public:
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;

    const std::thread::id Requester = std::this_thread::get_id();
    std::set<const Por::View::Unit*> Originals;

    void OnSubjectCreated(const Por::View::Unit& object) override {
        Note("created " + Name(object));
    }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit& after) override {
        Note("changed " + Name(before) + ">" + Name(after));
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override {
        Note("deleted " + Name(object));
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> lock(Guard);
        return Received;
    }

private:
    std::string Name(const Por::View::Unit& unit) {
        EXPECT_EQ(Originals.count(&unit), 0u) << "the subscription's own unit, not a copy";
        return NameOf(unit);
    }
    void Note(std::string note) {
        EXPECT_EQ(++InFlight, 1) << "two notifications at once";
        EXPECT_NE(std::this_thread::get_id(), Requester);
        {
            std::lock_guard<std::mutex> lock(Guard);
            Received.push_back(std::move(note));
        }
        --InFlight;
    }

    std::atomic<int> InFlight{0};
    std::mutex Guard;
    std::vector<std::string> Received;
};

TEST_P(ReentrantPostOfficeTest, ReentrantSubscriptionDeliversItsNewsTheSameWay) {
    Fill(*Office, *Reader, 2);
    RecordingNewsReader newsReader;
    const std::vector<ScriptedSubscription::Notice> news{
        {'c', Share(Thing(11, u"a")), nullptr},
        {'u', Share(Thing(12, u"b")), Share(Thing(12, u"b2"))},
        {'d', Share(Thing(13, u"c")), nullptr}};
    for (const auto& notice : news) {
        newsReader.Originals.insert(notice.First.get());
        newsReader.Originals.insert(notice.Second.get());
    }
    std::atomic<int> destroyed{0};
    Office->MakeSubscription = [&] {
        return std::make_unique<ScriptedSubscription>(GetParam(), news, &destroyed);
    };
    std::unique_ptr<Dml::Subscription> slot;
    bool wrappedAtCompletion = false;
    DoneHandler done;
    done.Then = [&] {
        wrappedAtCompletion = slot && !dynamic_cast<ScriptedSubscription*>(slot.get());
    };
    std::shared_ptr<Async::Job> job = Decorator->Subscribe(Entry, Reentrant(), Reader, slot, done);
    EXPECT_EQ(done.Wait(), Common::Success);
    EXPECT_TRUE(wrappedAtCompletion);
    EXPECT_EQ(Reader->Names(), Names({u"o1", u"o2"}));
    job.reset();
    ASSERT_TRUE(slot);

    DoneHandler read;
    std::shared_ptr<Async::Job> readJob = slot->ReadNews(newsReader, read);
    EXPECT_EQ(read.Wait(), Common::Success);
    const std::string a = Dump(*Str(u"a")), b = Dump(*Str(u"b")), b2 = Dump(*Str(u"b2")),
                      c = Dump(*Str(u"c"));
    EXPECT_EQ(newsReader.Notes(), (std::vector<std::string>{"created " + a,
                                                            "changed " + b + ">" + b2,
                                                            "deleted " + c}));
    readJob.reset();
    EXPECT_EQ(destroyed.load(), 0);
    slot.reset();
    EXPECT_EQ(destroyed.load(), 1);
}

TEST_P(ReentrantPostOfficeTest, FailedSubscribeStillLeavesAWrapperInTheSlot) {
    Office->Result = Common::Error(0x00FC7745, u"no subscription", Common::LineTag());
    std::unique_ptr<Dml::Subscription> slot;
    DoneHandler done;
    const std::shared_ptr<Async::Job> job =
        Decorator->Subscribe(Entry, Reentrant(), Reader, slot, done);
    const Common::Error result = done.Wait();
    EXPECT_TRUE(HasCode(result, 0x00FC7745)) << Common::ToUtf8(result.GetMessage());
    ASSERT_TRUE(slot);
    Dml::NullSubscriptionReader nobody;
    RecordingHandler read;
    const std::shared_ptr<Async::Job> readJob = slot->ReadNews(nobody, read);
    ASSERT_TRUE(read.Result.has_value());
    EXPECT_EQ(read.Result->GetCode(), Dml::ErrorCode::NullPointer);
}

// A subscription reader that holds its pool thread inside its first notification until the test
// lets it go, and records the names it is given.
class BlockingNewsReader final : public Dml::NullSubscriptionReader {
public:
    using Dml::NullSubscriptionReader::OnSubjectCreated;
    void OnSubjectCreated(const Por::View::Unit& object) override {
        if (Calls++ == 0) {
            Entered.set_value();
            Go.get_future().wait();
        }
        std::lock_guard<std::mutex> lock(Guard);
        Received.push_back(NameOf(object));
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(Guard);
        return Received;
    }
    std::atomic<int> Calls{0};
    std::promise<void> Entered;
    std::promise<void> Go;

private:
    std::mutex Guard;
    std::vector<std::string> Received;
};

// The caller lets go of a reentrant read while its reader handles the first notification on a
// pool thread: the read lives until its deliveries have ended, the reader gets every notification
// and the handler its one result.
TEST_P(ReentrantPostOfficeTest, ReadReleasedDuringItsDeliveryOutlivesTheDelivery) {
    const std::vector<ScriptedSubscription::Notice> news{{'c', Share(Thing(11, u"a")), nullptr},
                                                         {'c', Share(Thing(12, u"b")), nullptr}};
    Office->MakeSubscription = [&] {
        return std::make_unique<ScriptedSubscription>(GetParam(), news, nullptr);
    };
    std::unique_ptr<Dml::Subscription> slot;
    {
        DoneHandler done;
        const std::shared_ptr<Async::Job> job =
            Decorator->Subscribe(Entry, Reentrant(), Reader, slot, done);
        ASSERT_EQ(done.Wait(), Common::Success);
    }
    ASSERT_TRUE(slot);

    BlockingNewsReader newsReader;
    std::future<void> entered = newsReader.Entered.get_future();
    DoneHandler read;
    std::shared_ptr<Async::Job> readJob = slot->ReadNews(newsReader, read);
    entered.wait();
    readJob.reset();
    newsReader.Go.set_value();
    EXPECT_EQ(read.Wait(), Common::Success);
    EXPECT_EQ(newsReader.Names(), Names({u"a", u"b"}));
    slot.reset();
}

// Counts the composites it has made and those still alive: every copy of a test object has one
// at its root.
class CountingFactory final : public Por::Construction::InMemoryUnitFactory {
public:
    Por::Construction::UnitPtr CreateComposite() override {
        ++Made;
        return std::make_unique<Counted>(Live);
    }
    std::atomic<long> Made{0};
    std::atomic<long> Live{0};

private:
    class Counted final : public Por::Object<Por::CompositeValueHolder> {
    public:
        explicit Counted(std::atomic<long>& live) : Live(live) { ++Live; }
        ~Counted() override { --Live; }

    private:
        std::atomic<long>& Live;
    };
};

// Checks that the objects come in the expected order and throws on object ThrowAt (from 1; 0 for
// never). Its counters are deliberately unguarded: successive calls on different pool threads
// must be ordered by the delivery itself, which ThreadSanitizer checks.
class StressReader final : public Dml::ReportReader {
public:
    using Dml::ReportReader::OnSubject;
    StressReader(const std::vector<std::string>& expected, size_t throwAt)
        : Expected(expected), ThrowAt(throwAt) {}

    void OnSubject(const Por::View::Unit& object) override {
        EXPECT_EQ(++InFlight, 1) << "two objects at once";
        const std::string name = NameOf(object);
        size_t at = Position;
        while (at < Expected.size() && Expected[at] != name)
            ++at;
        EXPECT_LT(at, Expected.size()) << "out of order: " << name;
        Position = at + 1;
        ++Count;
        if (Count == ThrowAt)
            PositionAtThrow = Position;
        --InFlight;
        if (Count == ThrowAt)
            Common::ThrowError(Common::Error(0x00FC7746, u"reader gives up", Common::LineTag()));
    }

    const std::vector<std::string>& Expected;
    const size_t ThrowAt;
    size_t Count = 0;
    // Just after the last object received, in the office's order.
    size_t Position = 0;
    size_t PositionAtThrow = 0;

private:
    std::atomic<int> InFlight{0};
};

// Many reentrant reports at once, over offices delivering inside their call or from their own
// threads, some readers giving up half way: every request gets its objects in order and its
// own result, and every copy is released once the jobs are gone.
TEST(ReentrantStressTest, ConcurrentRequestsDeliverInOrderAndReleaseEveryCopy) {
    constexpr size_t Callers = 4;
    constexpr size_t RequestsPerCaller = 6;
    constexpr size_t ObjectCount = 125;  // 3000 objects in all
    CountingFactory copies;
    std::vector<std::shared_ptr<const Por::View::Unit>> objects;
    std::vector<std::string> expected;
    for (size_t i = 1; i <= ObjectCount; ++i) {
        const Common::String name = u"n" + Common::FromUtf8(std::to_string(i));
        objects.push_back(Share(Thing(static_cast<uint32_t>(i), name.c_str())));
        expected.push_back(Dump(*Str(name.c_str())));
    }

    struct Request {
        ScriptedOffice* Office = nullptr;
        std::unique_ptr<Dml::ReentrantPostOffice> Decorator;
        std::shared_ptr<StressReader> Reader;
        DoneHandler Done;
        std::shared_ptr<Async::Job> Job;
    };
    std::vector<std::unique_ptr<Request>> requests;
    for (size_t i = 0; i < Callers * RequestsPerCaller; ++i) {
        auto request = std::make_unique<Request>();
        auto office =
            std::make_unique<ScriptedOffice>(i % 2 ? Delivery::OwnThread : Delivery::InCall);
        office->Objects = objects;
        request->Office = office.get();
        request->Decorator =
            std::make_unique<Dml::ReentrantPostOffice>(std::move(office), copies, Executor());
        request->Reader = std::make_shared<StressReader>(expected, i % 3 == 0 ? 10 + i : 0);
        requests.push_back(std::move(request));
    }

    std::vector<std::thread> callers;
    for (size_t c = 0; c < Callers; ++c)
        callers.emplace_back([&, c] {
            for (size_t r = c * RequestsPerCaller; r < (c + 1) * RequestsPerCaller; ++r) {
                Request& request = *requests[r];
                request.Job = request.Decorator->Report(TestEntryPoint(), Reentrant(),
                                                        request.Reader, request.Done);
            }
        });
    for (std::thread& caller : callers)
        caller.join();

    for (const auto& request : requests) {
        const Common::Error result = request->Done.Wait();
        if (request->Reader->ThrowAt == 0) {
            EXPECT_EQ(result, Common::Success) << Common::ToUtf8(result.GetMessage());
            EXPECT_EQ(request->Reader->Count, ObjectCount);
        } else {
            // Every object up to the failing one came; a delivery that was being started when
            // the failure cancelled the rest may still come, in its place.
            EXPECT_TRUE(HasCode(result, 0x00FC7746)) << Common::ToUtf8(result.GetMessage());
            EXPECT_EQ(request->Reader->PositionAtThrow, request->Reader->ThrowAt);
        }
    }
    requests.clear();

    // The last pool threads may still be returning from their deliveries.
    const auto deadline = std::chrono::steady_clock::now() + LongWait;
    while (copies.Live.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(copies.Live.load(), 0);
    EXPECT_GE(copies.Made.load(), static_cast<long>(ObjectCount));
}

INSTANTIATE_TEST_SUITE_P(Deliveries, ReentrantPostOfficeTest,
                         ::testing::Values(Delivery::InCall, Delivery::OwnThread), DeliveryName);

}  // namespace ReentrantPostOfficeTests
