#pragma once
// Binding::Connector::Base: what makes the packet connections of one access point. The access
// point owns exactly one connector and asks it for a new connection whenever it needs one (its
// jobs each ask for their own); the connector decides how the byte stream under it is obtained:
// over a local pipe session, through a computer's agent, or from a socket factory
// (ipc/binding/access/connect.h, ipc/binding/access/connector_wrapper.h). Every operation may be called from
// several threads at once.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "connectivity/connection.h"
#include "ipc/binding/calls/access_point.h"

#include <memory>

namespace Binding::Connector {

class Base : public Common::NonCopyable {
public:
    virtual ~Base() = default;
    // Makes one new packet connection into connection. The provider (may be null) is asked for
    // other credentials when the peer refuses the current ones; the security context (may be
    // null) is carried to the computer connection.
    virtual Common::Error Connect(std::unique_ptr<Connectivity::Connection>& connection,
                                  CredentialsProvider* provider, SecurityContext* context) = 0;
    // A copy of what the connector knows about its peer.
    virtual ConnectionInfo GetConnectionInfo() = 0;
    // For good: every later Connect fails with 0xAD0012.
    virtual void MarkConnectionLost() = 0;
    // True when the stored user name and password are both empty.
    virtual bool HasNoCredentials() = 0;
    virtual void SetCredentials(const Common::String& user, const Common::String& password) = 0;
};

}  // namespace Binding::Connector
