/*
 * Lets a test follow an access point through its life without a real network. The binder hands out
 * a browser, the browser builds the access point on a connector taken from the peer, and the
 * handler tallies the callbacks under a mutex so that the test thread can wait for them. Binders
 * and browsers hold a reference to one shared record, which must outlive them and needs its peer
 * set before the first connect.
 */
#pragma once
// Helpers of the access-point tests: a status handler that records what it hears, and a binder
// whose service browser makes access points over the loopback peer's connectors (counting the
// binds), standing in for the binder and the service browser of the network road.
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/access_point_impl.h"
#include "ipc/binding/access/access_point_reconnect.h"
#include "ipc/binding/access/binding.h"
#include "support/loopback_peer/access_point_layer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace AccessPointTest {

class RecordingStatusHandler final : public Binding::AccessPoint::StatusHandler {
public:
    void OnConnected(Binding::AccessPoint&) override { Count(Connected); }
    // Told is written before Count takes the mutex, so a test that has waited for this disconnect
    // sees the pointer as well as the new count.
    void OnDisconnected(Binding::AccessPoint& accessPoint) override {
        Told = &accessPoint;
        Count(Disconnected);
    }
    void OnConnectionError(Binding::AccessPoint&, const Common::Error&) override { Count(Errors); }
    Binding::CredentialsProvider* GetCredentialsProvider() override { return Provider; }
    Binding::SecurityContext* GetSecurityContext() override { return nullptr; }

    // The count is a running total: to wait for a second disconnect pass 2, not 1 again. Returns
    // at once if the total is already reached, and false after ten seconds.
    bool WaitForDisconnected(int count = 1) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::seconds(10),
                                [&] { return Disconnected >= count; });
    }
    // Takes the counter by reference so that it is read under the mutex; by value, the caller
    // would read it before the lock is taken.
    int Get(const int& counter) {
        std::lock_guard<std::mutex> held(Lock);
        return counter;
    }

    Binding::CredentialsProvider* Provider = nullptr;
    Binding::AccessPoint* Told = nullptr;
    int Connected = 0;
    int Disconnected = 0;
    int Errors = 0;

private:
    void Count(int& counter) {
        std::lock_guard<std::mutex> held(Lock);
        ++counter;
        Changed.notify_all();
    }
    std::mutex Lock;
    std::condition_variable Changed;
};

// Makes access points over the peer with the shared connector state; counts binds.
class PeerBinder final : public Binding::Binder {
public:
    struct Shared {
        LoopbackPeer::AccessPointPeer* Peer = nullptr;
        std::shared_ptr<LoopbackPeer::PeerConnectorState> State =
            std::make_shared<LoopbackPeer::PeerConnectorState>();
        // Counts across all binders that share this record, and is atomic so that one thread may
        // bind while another reads it.
        std::atomic<int> Binds{0};
    };

    class Browser final : public Binding::ServiceBrowser {
    public:
        explicit Browser(Shared& shared) : Data(shared) {}
        Common::Error GetRemoteName(Common::String& name) override {
            name = u"loopback";
            return Common::Success;
        }
        Common::Error GetServicesList(std::vector<uint16_t>& services) override {
            services = {33};
            return Common::Success;
        }
        Common::Error ConnectService(uint16_t serviceId,
                                     Binding::AccessPoint::StatusHandler* handler,
                                     std::unique_ptr<Binding::AccessPoint>& accessPoint,
                                     const Common::Guid& connectSettings) override {
            // The connector reports refusal by throwing, while this interface returns errors, so
            // the exception is turned into the return value here. The handler hears nothing of
            // such a failure.
            try {
                // A connector that refuses fails as the agent's would, with the cause.
                auto connector = Data.Peer->MakeConnector(Data.State);
                Binding::CreateAccessPoint(serviceId, &connectSettings, std::move(connector),
                                           handler, accessPoint);
            } catch (const Common::Error& error) {
                return error;
            }
            // Runs on the caller's thread before ConnectService returns, with accessPoint already
            // filled in.
            if (handler)
                handler->OnConnected(*accessPoint);
            return Common::Success;
        }

    private:
        Shared& Data;
    };

    explicit PeerBinder(Shared& shared) : Data(shared) {}
    Common::Error Bind(const Binding::ConnectionTarget&,
                       std::unique_ptr<Binding::ServiceBrowser>& browser) override {
        // The target is ignored: whatever host is asked for, the browser leads to the same peer.
        ++Data.Binds;
        browser = std::make_unique<Browser>(Data);
        return Common::Success;
    }
    Common::Error BindLocal(std::unique_ptr<Binding::ServiceBrowser>&) override {
        return Common::Error(0x00AD0004, COMMON_LINE_TAG);
    }
    Common::Error BindProcess(const std::string&, Binding::AccessPoint::StatusHandler*,
                              std::unique_ptr<Binding::AccessPoint>&) override {
        return Common::Error(0x00AD0004, COMMON_LINE_TAG);
    }

    // The returned factory keeps a reference to the record and makes a new binder at each call.
    static Binding::BinderFactory Factory(Shared& shared) {
        return [&shared] { return std::make_unique<PeerBinder>(shared); };
    }

private:
    Shared& Data;
};

// Every packet connection registers with the process's holder, as after IPC start-up.
struct PacketHolder {
    // Declare the holder ahead of the objects that make packet connections; locals are destroyed
    // in reverse order, so it then goes last.
    PacketHolder() { Connectivity::InstallPacketProcessorHolder(); }
    ~PacketHolder() { Connectivity::RemovePacketProcessorHolder(); }
};

}  // namespace AccessPointTest
