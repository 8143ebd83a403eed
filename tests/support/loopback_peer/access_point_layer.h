#pragma once
// The loopback peer's access-point layer: the service layer behind the conversation layer, and
// the connectors an access point is made over. A PeerConnector opens each connection to the
// peer's port as the test connector does and plays the rest of a connector's part: the
// connection information it reports (a current-generation peer unless told otherwise), the
// credentials it was given, the loss that fails every later connection with 0xAD0012, and a
// refusal standing for a peer that cannot be reached or refuses the caller. Its state (all but
// the loss, which is the connector's own) is shared, so a test reads it after the access point
// has taken the connector over, and connectors made one after another share it.
#include "common/error.h"
#include "ipc/binding/access/connector.h"
#include "support/loopback_peer/conversation_layer.h"
#include "support/loopback_peer/service_layer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace LoopbackPeer {

struct PeerConnectorState {
    std::mutex Lock;
    Binding::Connector::ConnectionInfo Info{false, u"127.0.0.1", u"loopback", 2};
    Common::String User;
    Common::String Password;
    // When set, every connection attempt fails with it.
    Common::Error Refusal;
    size_t Connections = 0;       // connections made
    size_t CredentialsGiven = 0;  // SetCredentials calls
};

class PeerConnector final : public Binding::Connector::Base {
public:
    PeerConnector(uint16_t port, std::shared_ptr<PeerConnectorState> state)
        : Inner(port), State(std::move(state)) {}
    Common::Error Connect(std::unique_ptr<Connectivity::Connection>& connection,
                          Binding::CredentialsProvider* provider,
                          Binding::SecurityContext* context) override;
    Binding::Connector::ConnectionInfo GetConnectionInfo() override;
    void MarkConnectionLost() override;
    bool HasNoCredentials() override;
    void SetCredentials(const Common::String& user, const Common::String& password) override;

private:
    TestConnector Inner;
    const std::shared_ptr<PeerConnectorState> State;
    std::atomic<bool> Lost{false};
};

// A serving peer for access points: one service layer, one conversation layer on a loopback
// port.
class AccessPointPeer {
public:
    AccessPointPeer() : Conversations(Service) {}
    std::unique_ptr<Binding::Connector::Base> MakeConnector(
        std::shared_ptr<PeerConnectorState> state = std::make_shared<PeerConnectorState>()) {
        return std::make_unique<PeerConnector>(Conversations.GetPort(), std::move(state));
    }

    ServiceLayer Service;
    ConversationLayer Conversations;
};

}  // namespace LoopbackPeer
