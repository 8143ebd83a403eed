#pragma once
// The client side of connects, shared by the network tests and the connect benchmark: a
// provider of one fixed token, a computer announcing protocols 33 and 0x8001, and the session
// of a computer's group.
#include "network/discovery/computer_identifier.h"

#include <cstring>
#include <memory>

namespace NetworkTest {

// Method 0 with the token "token", done after one step; or, made with Continue, a provider whose
// handler asks for another round after every answer, for ever.
class TokenProvider : public ClientAuthProvider {
    class Handler : public ClientAuthHandler {
    public:
        explicit Handler(uint32_t result) : Result(result) {}
        uint32_t GetMaxTokenSize() override { return 16; }
        uint32_t Step(const void*, uint32_t, void* output, uint32_t* size) override {
            std::memcpy(output, "token", 5);
            *size = 5;
            return Result;
        }
        void Release() override { delete this; }

    private:
        const uint32_t Result;
    };

public:
    explicit TokenProvider(uint32_t result = ClientAuthHandler::Done) : Result(result) {}
    uint32_t GetMethods() override { return 0xFFFFFFFF; }
    ClientAuthHandler* CreateHandler(uint32_t, const Common::String&, const Common::String&,
                                     const Common::String&) override {
        return new Handler(Result);
    }

private:
    const uint32_t Result;
};

// Protocols 33 and 0x8001 in versions 2 to 5 of the kind given, session groups enabled.
inline std::shared_ptr<ComputerIdentifierPrivateData> MakeComputer(const SocketAddress& address,
                                                                   uint16_t kind, uint32_t flags,
                                                                   uint32_t encryption) {
    auto data = std::make_shared<ComputerIdentifierPrivateData>();
    data->Addresses = {address};
    data->Flags = flags;
    data->Services[33] = {2, 5, kind};
    data->Services[0x8001] = {2, 5, kind};
    data->HostName = u"localhost";
    data->GroupsEnabled = 1;
    data->Policy.ClientEncryption = encryption;
    return data;
}

// The session of the group of protocol 33 without credentials; null when it has none.
inline std::shared_ptr<Network::Session> GroupSession(ComputerIdentifier& computer) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    const auto& groups = computer.GetData().Groups;
    const auto group = groups.find(CredentialsKey(u"", u""));
    if (group == groups.end())
        return nullptr;
    const auto element = group->second.find(33);
    return element == group->second.end() ? nullptr : element->second->GetSession();
}

}  // namespace NetworkTest
