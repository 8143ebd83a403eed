#pragma once
// Helpers of the remote subscription tests: a handler that counts its completions, a reader that
// writes what it hears as text, and the two peers: the in-process fake access point and an access
// point over real loopback sockets, each with the view layer serving the subscription side.
#include "common/string.h"
#include "connectivity/packet_processor.h"
#include "dml/api/client_interfaces.h"
#include "dml/remote/remote_subscription.h"
#include "ipc/binding/access/access_point_impl.h"
#include "por/unit/const_unit.h"
#include "por/unit/visitor_adaptor.h"
#include "support/loopback_peer/access_point_layer.h"
#include "support/loopback_peer/fake_access_point.h"
#include "support/loopback_peer/view_layer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace RemoteSubscriptionTest {

// Counts completions and keeps the last result; Wait has a guard against a hang.
class CountingHandler : public Async::ActionHandler {
public:
    void Completed(const Common::Error& result) override {
        if (OnCompleted)
            OnCompleted(result);
        std::lock_guard<std::mutex> held(Lock);
        Result = result;
        ++Calls;
        Changed.notify_all();
    }
    bool Wait(int calls = 1) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::seconds(10), [&] { return Calls >= calls; });
    }
    int GetCalls() {
        std::lock_guard<std::mutex> held(Lock);
        return Calls;
    }
    uint32_t GetCode() {
        std::lock_guard<std::mutex> held(Lock);
        return Result.GetCode();
    }
    // Whether the result or a cause of it has the code (a refused call's error is the cause of
    // the record that names the call).
    bool HasCode(uint32_t code) {
        std::lock_guard<std::mutex> held(Lock);
        for (Common::Error link = Result; !link.IsSuccess(); link = link.GetSubError())
            if (link.GetCode() == code)
                return true;
        return false;
    }
    std::function<void(const Common::Error&)> OnCompleted;

private:
    std::mutex Lock;
    std::condition_variable Changed;
    Common::Error Result;
    int Calls = 0;
};

inline std::string Narrow(const Common::String& text) { return std::string(text.begin(), text.end()); }

// Text of a string unit, "?" for another kind.
std::string TextOf(const Por::View::Unit& unit);

// "+a ~b -c": created, changed, deleted.
class TextReader final : public Dml::SubscriptionReader {
public:
    using Dml::SubscriptionReader::OnSubjectChanged;
    using Dml::SubscriptionReader::OnSubjectCreated;
    using Dml::SubscriptionReader::OnSubjectDeleted;
    void OnSubjectCreated(const Por::View::Unit& object) override { Add("+" + TextOf(object)); }
    void OnSubjectChanged(const Por::View::Unit& before, const Por::View::Unit&) override {
        Add("~" + TextOf(before));
    }
    void OnSubjectDeleted(const Por::View::Unit& object) override { Add("-" + TextOf(object)); }
    std::string Get() {
        std::lock_guard<std::mutex> held(Lock);
        return Text;
    }

private:
    void Add(const std::string& item) {
        std::lock_guard<std::mutex> held(Lock);
        Text += (Text.empty() ? "" : " ") + item;
    }
    std::mutex Lock;
    std::string Text;
};

struct FakeStand {
    LoopbackPeer::ServiceLayer Service;
    LoopbackPeer::ViewLayer Views{Service};
    std::shared_ptr<LoopbackPeer::FakeAccessPoint> Fake =
        std::make_shared<LoopbackPeer::FakeAccessPoint>(Service);
    std::shared_ptr<Binding::AccessPoint> AccessPoint = Fake;
};

// The view layer is declared after the peer, so it lets waiting reads go before the peer ends.
struct NetworkStand {
    NetworkStand() {
        std::unique_ptr<Binding::AccessPoint> made;
        Binding::CreateAccessPoint(33, nullptr, Peer.MakeConnector(), nullptr, made);
        AccessPoint = std::move(made);
    }
    struct Holder {
        Holder() { Connectivity::InstallPacketProcessorHolder(); }
        ~Holder() { Connectivity::RemovePacketProcessorHolder(); }
    } Packets;
    LoopbackPeer::AccessPointPeer Peer;
    LoopbackPeer::ViewLayer Views{Peer.Service};
    std::shared_ptr<Binding::AccessPoint> AccessPoint;
};

// A view over every object.
inline Dml::ViewSpec AnyObject() {
    return Dml::ViewSpec{
        std::shared_ptr<const Por::View::Unit>(Por::GetDefaultUnitFactory()->CreateComposite()),
        nullptr};
}

// Queues batches for a subscription whose pull waits at the peer, and waits until all of them
// have been answered and routed: the pull after them waits in turn.
inline void Feed(NetworkStand& stand, std::vector<LoopbackPeer::ViewLayer::Batch> batches) {
    ASSERT_TRUE(stand.Views.WaitForWaiting(1));
    const size_t before = stand.Views.Count("ReadSubscription");
    const size_t count = batches.size();
    stand.Views.QueueSubscriptionBatches(std::move(batches));
    ASSERT_TRUE(stand.Views.WaitForCount("ReadSubscription", before + count));
    ASSERT_TRUE(stand.Views.WaitForWaiting(1));
}

inline std::string TextOf(const Por::View::Unit& unit) {
    struct Reader final : Por::View::NullVisitor {
        using Por::View::NullVisitor::Visit;
        void Visit(const Por::View::ComplexValue<Common::String>& value) override {
            Text = Narrow(value.Get());
        }
        std::string Text = "?";
    } reader;
    unit.Accept(reader);
    return reader.Text;
}

}  // namespace RemoteSubscriptionTest
