/*
 * Wires up all that a server view needs, so a test can publish numbered objects, read them as news
 * and play the part of the core that disposes the view. A published message goes through the
 * dispatcher to the reader, and from there to the subscriber of the view's current or next read.
 * The manager only keeps addresses: a test takes one out and calls Dispose on it itself.
 */
#pragma once
// A subscription over real parts: a dispatcher, an activated dynamic content reader that takes
// every object, and a server view registered with a recording dispose manager.
#include "dml/server/gateway/content_reader.h"
#include "dml/server/gateway/message_dispatcher.h"
#include "dml/server/gateway/server_view.h"

#include "dml/server/gateway/server_test_util.h"

#include <atomic>
#include <set>

namespace ServerTest {

class RecordingDisposeManager final : public Dml::DisposeManager {
public:
    void Register(Dml::Disposable& disposable) override {
        std::lock_guard<std::mutex> lock(Guard);
        Registered.insert(&disposable);
    }
    void Unregister(Dml::Disposable& disposable) override {
        std::lock_guard<std::mutex> lock(Guard);
        Registered.erase(&disposable);
        // Counts every call, also one for an address TakeOne has already removed, where the erase
        // above changes nothing.
        ++Unregistrations;
    }
    // Takes the disposable out of the set, as a dispose-all does before disposing it.
    Dml::Disposable* TakeOne() {
        std::lock_guard<std::mutex> lock(Guard);
        if (Registered.empty())
            return nullptr;
        Dml::Disposable* first = *Registered.begin();
        Registered.erase(Registered.begin());
        return first;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(Guard);
        return Registered.size();
    }
    std::atomic<int> Unregistrations{0};

private:
    std::mutex Guard;
    std::set<Dml::Disposable*> Registered;
};

// Counts notifications; any thread.
class CountingSubscriber final : public Dml::NullSubscriptionReader {
public:
    using Dml::NullSubscriptionReader::OnSubjectCreated;
    void OnSubjectCreated(const Por::View::Unit&) override { ++Created; }
    std::atomic<int> Created{0};
};

struct SubscriptionFixture {
    explicit SubscriptionFixture(bool detached = false)
        : Dispatcher(Config(detached)),
          Context(Dml::MakeCallbackMetrics(0, 1, true), Core::EntryPoint(),
                  Dml::ViewSpec{SharedUnit(PorTest::Comp()), nullptr}, false,
                  &PorTest::Factory()) {
        auto reader = Dml::CreateDynamicContentReader(
            Dispatcher, Dml::CreateUnitMatchPatternFactory()->Create(SharedUnit(PorTest::Comp())),
            nullptr, 1);
        // Activated before the view exists, so objects published before the first ReadNews are
        // kept for it.
        reader->Activate();
        View = Dml::Detail::CreateServerView(std::move(reader), Manager, Context);
    }

    static Dml::CoreConfig Config(bool detached) {
        Dml::CoreConfig config;
        config.AsyncDispatch = detached;
        return config;
    }

    void Publish(uint32_t n) {
        // The first part is null as there is no earlier state; the subscriber sees a creation.
        Dispatcher.Consume(Dml::Message{nullptr, SharedUnit(PorTest::Comp(
                                                     "ID", PorTest::WithTrait(PorTest::U32(n),
                                                                              "PrimaryKey",
                                                                              PorTest::Nil())))});
        Dispatcher.DispatchIfImmediate();
    }

    // Members are destroyed in reverse order, so View goes first. Its end may still call
    // Manager.Unregister, so Manager must stay declared above it.
    RecordingDisposeManager Manager;
    Dml::MessageDispatcher Dispatcher;
    Dml::Detail::EndpointContext Context;
    std::unique_ptr<Dml::Subscription> View;
};

}  // namespace ServerTest
