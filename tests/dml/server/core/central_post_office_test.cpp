// The central post office over recording delegate offices: zone scores, ties, the default
// office, registration and release (with the drain of a record in use).
#include "dml/server/core/central_post_office.h"

#include "async/waiting_handler.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace CentralOfficeTest {

using PorTest::Comp;
using PorTest::Nil;
using PorTest::Str;
using PorTest::UnitPtr;
using PorTest::WithTrait;

// Turns the unit a builder returns into the shared, read-only form a view spec holds; the caller
// gives its unit up.
std::shared_ptr<const Por::View::Unit> ShareCentral(UnitPtr unit) {
    return std::shared_ptr<const Por::View::Unit>(std::move(unit));
}

// A delegate that records its name in the shared log. With Hold set, a request's handler is
// kept until Release is called; otherwise it is completed inside the call.
class NamedOffice final : public Dml::PostOffice {
public:
    // The log is held by reference and shared by the offices of one test, so it has to outlive
    // them; tests declare the fixture that owns it first.
    NamedOffice(std::string name, std::vector<std::string>& log) : Name(std::move(name)), Log(log) {}

    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>&,
                                          Async::ActionHandler& handler) override {
        return Answer("subscribe:" + Name, spec, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec& spec,
                                       const std::shared_ptr<Dml::ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Answer(Name, spec, handler);
    }

    // Takes the held handler out under the lock but completes it after unlocking, since completion
    // runs foreign code that may come back to this office. With nothing held the call does
    // nothing, so a handler is completed at most once.
    void Release() {
        Async::ActionHandler* held = nullptr;
        {
            std::lock_guard<std::mutex> lock(Guard);
            std::swap(held, Held);
        }
        if (held)
            held->Completed(Common::Success);
    }

    bool Hold = false;
    // Points at the spec the caller passed, not at a copy, so it may be read only while that spec
    // is alive.
    const Dml::ViewSpec* LastSpec = nullptr;

private:
    // Common path of both requests. The entry tells them apart in the log: a report logs the bare
    // name, a subscription the name with "subscribe:" before it.
    std::shared_ptr<Async::Job> Answer(const std::string& entry, const Dml::ViewSpec& spec,
                                       Async::ActionHandler& handler) {
        {
            std::lock_guard<std::mutex> lock(Guard);
            Log.push_back(entry);
            LastSpec = &spec;
            if (Hold) {
                // There is room for one handler, so a test should hold one request at a time; a
                // second one would replace the first, which would then not be completed.
                Held = &handler;
                return nullptr;
            }
        }
        // Reached only when the request is not held, and after the lock has been given up.
        handler.Completed(Common::Success);
        return nullptr;
    }

    const std::string Name;
    std::vector<std::string>& Log;
    std::mutex Guard;
    Async::ActionHandler* Held = nullptr;
};

// The central office with a default office that logs as "default", plus helpers that turn its
// handler-based calls into blocking ones.
struct CentralFixture {
    CentralFixture() {
        auto office = std::make_unique<NamedOffice>("default", Log);
        DefaultOffice = office.get();
        Central = std::make_unique<Dml::Server::CentralPostOffice>(std::move(office),
                                                                  PorTest::Factory(), Counters);
    }

    // Registers the office for a zone; answers the result and the index.
    std::pair<Common::Error, uint32_t> Register(UnitPtr zone, NamedOffice& office) {
        // Starts at zero so that a refused registration, which leaves the variable alone, can be
        // told from a successful one.
        uint32_t index = 0;
        Async::WaitingHandler waiting(0);
        auto job = Central->Register(Dml::ViewSpec{ShareCentral(std::move(zone)), nullptr}, office,
                                     index, waiting);
        // Values in braces are evaluated from left to right, so the index is read after the wait
        // has ended.
        return {waiting.Wait(nullptr), index};
    }
    Common::Error Unregister(uint32_t index) {
        Async::WaitingHandler waiting(0);
        auto job = Central->Unregister(index, waiting);
        return waiting.Wait(nullptr);
    }
    // Routes a report; answers its result and the name of the office that took it.
    std::pair<Common::Error, std::string> Route(UnitPtr pattern) {
        // Cleared first, so that the last entry can only come from this request; an empty name in
        // the answer means that no office was called.
        Log.clear();
        Async::WaitingHandler waiting(0);
        auto job = Central->Report(Core::EntryPoint(),
                                   Dml::ViewSpec{ShareCentral(std::move(pattern)), nullptr}, nullptr,
                                   waiting);
        const Common::Error result = waiting.Wait(nullptr);
        return {result, Log.empty() ? std::string() : Log.back()};
    }

    // Declared before Central, so it is destroyed after it and the default office never outlives
    // the log it refers to.
    std::vector<std::string> Log;
    std::shared_ptr<Core::Counters::CountersHolder> Counters =
        std::make_shared<Core::Counters::CountersHolder>("dml_counters", "");
    NamedOffice* DefaultOffice = nullptr;
    std::unique_ptr<Dml::Server::CentralPostOffice> Central;
};

// The pattern asks for an ID and carries the type trait; the two zones below carry the trait
// without the ID, one of them with the machine property instead.
UnitPtr TypedPattern(const char16_t* type) { return WithTrait(Comp("ID", Nil()), "Is", Str(type)); }
UnitPtr TypeZone(const char16_t* type) { return WithTrait(Comp(), "Is", Str(type)); }
UnitPtr MachineZone(const char16_t* type) {
    return WithTrait(Comp("__source_machine", Nil()), "Is", Str(type));
}

// Adds zones one at a time and routes after each step, so that every expectation depends on the
// zones registered so far.
TEST(CentralPostOfficeTest, RequestsGoToTheBestScoringZoneElseToTheDefaultOffice) {
    CentralFixture fixture;
    EXPECT_EQ(fixture.Route(TypedPattern(u"A")).second, "default") << "empty table";

    NamedOffice plain("plain", fixture.Log), machine("machine", fixture.Log);
    // A request matching the machine zone: the pattern needs the property the zone names.
    auto machineRequest = [] {
        return WithTrait(Comp("ID", Nil(), "__source_machine", Nil()), "Is", Str(u"A"));
    };
    ASSERT_EQ(fixture.Register(TypeZone(u"A"), plain).first.GetCode(), 0u);
    EXPECT_EQ(fixture.Route(TypedPattern(u"A")).second, "plain");
    EXPECT_EQ(fixture.Route(TypedPattern(u"B")).second, "default") << "no zone matches";
    ASSERT_EQ(fixture.Register(MachineZone(u"A"), machine).first.GetCode(), 0u);
    // Both zones match this request: plain scores 1 and machine scores 10, so there is a single
    // best zone.
    EXPECT_EQ(fixture.Route(machineRequest()).second, "machine") << "10 beats 1";

    // Two zones scoring 1: 0x00FC002A caused by 0x00FC0026, and no office is called.
    NamedOffice other("other", fixture.Log);
    // Differs from the plain zone by its ID property, so it is not refused as a duplicate, yet it
    // scores the same 1 for the request below. The machine zone does not count there, as that
    // request lacks the machine property.
    ASSERT_EQ(fixture.Register(WithTrait(Comp("ID", Nil()), "Is", Str(u"A")), other).first.GetCode(),
              0u);
    const auto [error, office] = fixture.Route(TypedPattern(u"A"));
    EXPECT_EQ(error.GetCode(), 0x00FC002Au);
    EXPECT_EQ(error.GetSubError().GetCode(), 0x00FC0026u);
    EXPECT_EQ(office, "");
}

// Registers the same three zones in two orders. The request matches all of them, so the order
// alone decides between an error and an answer.
TEST(CentralPostOfficeTest, ScoresAreComparedInRegistrationOrder) {
    auto request = [] {
        return WithTrait(Comp("ID", Nil(), "__source_machine", Nil()), "Is", Str(u"A"));
    };
    {   // 1, 1, 10: the tie of the first two is found before the third is examined.
        CentralFixture fixture;
        NamedOffice a("a", fixture.Log), b("b", fixture.Log), c("c", fixture.Log);
        ASSERT_EQ(fixture.Register(TypeZone(u"A"), a).first.GetCode(), 0u);
        // The empty zone has no trait, yet it matches the request and scores 1 just like the type
        // zone.
        ASSERT_EQ(fixture.Register(Comp(), b).first.GetCode(), 0u);
        ASSERT_EQ(fixture.Register(MachineZone(u"A"), c).first.GetCode(), 0u);
        EXPECT_EQ(fixture.Route(request()).first.GetCode(), 0x00FC002Au);
    }
    {   // 10, 1, 1: the zone scoring 10 wins.
        CentralFixture fixture;
        NamedOffice a("a", fixture.Log), b("b", fixture.Log), c("c", fixture.Log);
        ASSERT_EQ(fixture.Register(MachineZone(u"A"), c).first.GetCode(), 0u);
        ASSERT_EQ(fixture.Register(TypeZone(u"A"), a).first.GetCode(), 0u);
        ASSERT_EQ(fixture.Register(Comp(), b).first.GetCode(), 0u);
        // Once 10 is the best score, the two later scores of 1 are below it, so their being equal
        // to each other is no tie.
        EXPECT_EQ(fixture.Route(request()), std::make_pair(Common::Error(), std::string("c")));
    }
}

TEST(CentralPostOfficeTest, RegistrationIndicesAndRefusals) {
    CentralFixture fixture;
    NamedOffice a("a", fixture.Log), b("b", fixture.Log);
    // Indices start at 1, which leaves 0 free as the value of a variable no registration has
    // filled.
    EXPECT_EQ(fixture.Register(TypeZone(u"A"), a), std::make_pair(Common::Error(), 1u));
    // The same zone pattern again: refused, no index used up, the variable untouched.
    const auto again = fixture.Register(TypeZone(u"A"), b);
    EXPECT_EQ(again.first.GetCode(), 0x00FC0029u);
    EXPECT_EQ(again.second, 0u);
    // Index 2 shows that the refused attempt did not use up a number.
    EXPECT_EQ(fixture.Register(TypeZone(u"B"), b).second, 2u);
    EXPECT_EQ(fixture.Unregister(1).GetCode(), 0u);
    // Index 1 is free again by now, but the new zone gets 3: a released index is not handed out a
    // second time, so an old index cannot release a newer zone.
    EXPECT_EQ(fixture.Register(TypeZone(u"C"), a).second, 3u);
    EXPECT_EQ(fixture.Route(TypedPattern(u"A")).second, "default") << "released zone";
    // Three ways to be unknown: 0 is not an index that is handed out, 1 has been released already,
    // and 9 has not been reached.
    for (uint32_t index : {0u, 1u, 9u})
        EXPECT_EQ(fixture.Unregister(index).GetCode(), 0x00FC002Bu) << index;

    // A zone or request without pattern completes at once with an empty job.
    Async::WaitingHandler waiting(0);
    uint32_t index = 0;
    EXPECT_EQ(fixture.Central->Register(Dml::ViewSpec{}, a, index, waiting), nullptr);
    EXPECT_EQ(waiting.Wait(nullptr).GetCode(), 0x00FC0028u);
    Async::WaitingHandler report(0);
    EXPECT_EQ(fixture.Central->Report(Core::EntryPoint(), Dml::ViewSpec{}, nullptr, report), nullptr);
    // A request without pattern has its own code, shared by reports and subscriptions and
    // different from the one for a zone without pattern.
    EXPECT_EQ(report.Wait(nullptr).GetCode(), 0x00FC0025u);
    std::unique_ptr<Dml::Subscription> slot;
    Async::WaitingHandler subscribe(0);
    EXPECT_EQ(fixture.Central->Subscribe(Core::EntryPoint(), Dml::ViewSpec{}, nullptr, slot,
                                         subscribe),
              nullptr);
    EXPECT_EQ(subscribe.Wait(nullptr).GetCode(), 0x00FC0025u);

    // A missing default office is refused in the constructor by an exception, since there is no
    // handler yet that could carry the error.
    EXPECT_EQ(PorTest::CatchError([] {
                  Dml::Server::CentralPostOffice central(nullptr, PorTest::Factory(), nullptr);
              }).GetCode(),
              0x00FC0027u);
}

TEST(CentralPostOfficeTest, ANilZoneMatchesEverythingAndFailsOnItsKind) {
    CentralFixture fixture;
    NamedOffice a("a", fixture.Log);
    ASSERT_EQ(fixture.Register(Nil(), a).first.GetCode(), 0u);
    const auto [error, office] = fixture.Route(TypedPattern(u"A"));
    // Any error will do here; what matters is that the failure reaches the caller and that the
    // registered office and the default office are both left uncalled.
    EXPECT_NE(error.GetCode(), 0u);
    EXPECT_EQ(office, "");
}

// A release waits for the request using the record; requests after it no longer see it.
TEST(CentralPostOfficeTest, ReleaseDrainsTheRequestsUsingTheRecord) {
    CentralFixture fixture;
    NamedOffice slow("slow", fixture.Log);
    // Keeps the routed report open, so that its use of the zone's record lasts until the test ends
    // it.
    slow.Hold = true;
    const auto registered = fixture.Register(TypeZone(u"A"), slow);
    ASSERT_EQ(registered.first.GetCode(), 0u);

    Async::WaitingHandler routed(0);
    const Dml::ViewSpec spec{ShareCentral(TypedPattern(u"A")), nullptr};
    auto routing = fixture.Central->Report(Core::EntryPoint(), spec, nullptr, routed);
    // Checked without waiting: the delegate is called inside Report, and the record is therefore
    // in use from here on.
    ASSERT_EQ(fixture.Log, std::vector<std::string>{"slow"});
    EXPECT_EQ(slow.LastSpec->Pattern, spec.Pattern) << "the delegate sees the caller's view spec";

    // A handler that can be looked at without blocking. Waiting for the release at this point
    // would hang, because the same thread has to let the slow office go first.
    struct Flagged final : Async::ActionHandler {
        std::atomic<bool> Done{false};
        Common::Error Result;
        void Completed(const Common::Error& result) override {
            // The result is stored before the flag is set, so whoever sees the flag can read the
            // result.
            Result = result;
            Done = true;
        }
    } released;
    auto release = fixture.Central->Unregister(registered.second, released);
    EXPECT_FALSE(released.Done) << "the record is still in use";
    fixture.DefaultOffice->Hold = false;
    // The release is still pending, but the zone is already out of the table, so the same pattern
    // now goes to the default office.
    EXPECT_EQ(fixture.Route(TypedPattern(u"A")).second, "default");

    slow.Release();
    EXPECT_EQ(routed.Wait(nullptr).GetCode(), 0u);
    // Checked without a further wait: the last request using the record completes the pending
    // release as it finishes.
    EXPECT_TRUE(released.Done);
    EXPECT_EQ(released.Result.GetCode(), 0u);
}

}  // namespace CentralOfficeTest
