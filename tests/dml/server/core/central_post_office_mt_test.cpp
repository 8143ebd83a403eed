// Routing through the central post office while a zone is registered and released over and
// over on another thread: every request completes once, at the default office or the zone's,
// and every release completes after the requests using its record.
#include "dml/server/core/central_post_office.h"

#include "async/waiting_handler.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace CentralOfficeMtTest {

using PorTest::Comp;
using PorTest::Nil;
using PorTest::Str;
using PorTest::WithTrait;

// Counts the requests it takes and completes each inside the call.
class CountingCentralOffice final : public Dml::PostOffice {
public:
    // Answers as Report does, so an office can be counted whichever call reaches it; this test
    // sends reports alone.
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>&,
                                          Async::ActionHandler& handler) override {
        ++Taken;
        handler.Completed(Common::Success);
        return nullptr;
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>&,
                                       Async::ActionHandler& handler) override {
        ++Taken;
        handler.Completed(Common::Success);
        return nullptr;
    }
    // Atomic because several reader threads can be inside the same office at once.
    std::atomic<int> Taken{0};
};

TEST(CentralPostOfficeMtTest, RequestsRaceRegistrationsAndReleases) {
    auto owned = std::make_unique<CountingCentralOffice>();
    // The central office takes ownership of the default office below, so this plain pointer is
    // kept to read its count at the end, while central is still alive.
    CountingCentralOffice* fallback = owned.get();
    // Registered by reference and declared before central, so it is destroyed after it.
    CountingCentralOffice zoned;
    Dml::Server::CentralPostOffice central(std::move(owned), PorTest::Factory(), nullptr);
    // The request has the trait the zone asks for, so it goes to zoned while a registration is
    // visible and to the default office otherwise.
    const Dml::ViewSpec request{
        std::shared_ptr<const Por::View::Unit>(WithTrait(Comp("ID", Nil()), "Is", Str(u"A"))),
        nullptr};
    const Dml::ViewSpec zone{
        std::shared_ptr<const Por::View::Unit>(WithTrait(Comp(), "Is", Str(u"A"))), nullptr};

    constexpr int Threads = 4;
    constexpr int PerThread = 150;
    // Readers only add to this counter; it is checked on the main thread once they have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < Threads; ++t)
        readers.emplace_back([&] {
            for (int i = 0; i < PerThread; ++i) {
                Async::WaitingHandler waiting(0);
                auto job = central.Report(Core::EntryPoint(), request, nullptr, waiting);
                if (!waiting.Wait(nullptr).IsSuccess())
                    ++failures;
            }
        });
    // Each round registers the same zone pattern again, so the release has to complete before the
    // next round, or the registration would be refused as a duplicate.
    for (int round = 0; round < 30; ++round) {
        uint32_t index = 0;
        Async::WaitingHandler registered(0);
        auto job = central.Register(zone, zoned, index, registered);
        ASSERT_EQ(registered.Wait(nullptr).GetCode(), 0u);
        Async::WaitingHandler released(0);
        auto release = central.Unregister(index, released);
        ASSERT_EQ(released.Wait(nullptr).GetCode(), 0u);
    }
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(failures.load(), 0);
    // How the requests split between the two offices depends on timing, but the sum is fixed: 4
    // threads times 150 requests is 600. A lost request would lower it and one delivered twice
    // would raise it.
    EXPECT_EQ(fallback->Taken.load() + zoned.Taken.load(), Threads * PerThread);
}

}  // namespace CentralOfficeMtTest
