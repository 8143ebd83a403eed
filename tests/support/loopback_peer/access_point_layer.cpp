/*
 * Passes connection attempts on to the test connector unless this connector was marked lost or the
 * shared state holds a refusal, and keeps credentials and connection information in that state
 * under its lock.
 */
#include "support/loopback_peer/access_point_layer.h"

namespace LoopbackPeer {

Common::Error PeerConnector::Connect(std::unique_ptr<Connectivity::Connection>& connection,
                                     Binding::CredentialsProvider* provider,
                                     Binding::SecurityContext* context) {
    if (Lost)
        return Common::Error(0x00AD0012, COMMON_LINE_TAG);
    {
        std::lock_guard<std::mutex> held(State->Lock);
        if (!State->Refusal.IsSuccess())
            return State->Refusal;
        // Counts attempts let through, even if the inner connect then fails; lost or refused ones
        // leave it unchanged. The lock ends before the connect itself.
        ++State->Connections;
    }
    return Inner.Connect(connection, provider, context);
}

Binding::Connector::ConnectionInfo PeerConnector::GetConnectionInfo() {
    std::lock_guard<std::mutex> held(State->Lock);
    return State->Info;
}

void PeerConnector::MarkConnectionLost() { Lost = true; }

bool PeerConnector::HasNoCredentials() {
    std::lock_guard<std::mutex> held(State->Lock);
    return State->User.empty() && State->Password.empty();
}

void PeerConnector::SetCredentials(const Common::String& user, const Common::String& password) {
    std::lock_guard<std::mutex> held(State->Lock);
    State->User = user;
    State->Password = password;
    ++State->CredentialsGiven;
}

}  // namespace LoopbackPeer
