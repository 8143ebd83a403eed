#pragma once
// The loopback peer as one program: every layer from the browse answer to the service layer,
// serving one computer on 127.0.0.1. Browse queries are taken on the program's port; the
// announcement names the connect layer's port; an accepted login carries its stream on to the
// conversation layer, which serves the calls through the service layer. The options are a table
// of rows, one per option, so each layer adds its own.
#include "support/loopback_peer/access_point_layer.h"
#include "support/loopback_peer/browse_layer.h"
#include "support/loopback_peer/connect_layer.h"
#include "support/loopback_peer/dml_layer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace LoopbackPeer {

struct PeerProgramOptions {
    uint16_t Port = 0;  // where browse queries are taken; 0: the system chooses
    BrowsePeerOptions Browse;
    ConnectPeerOptions Connect;
    ConnectivityKnobs Connectivity;
    ConversationKnobs Conversation;
    // Applied to the service layer once it exists.
    std::vector<std::function<void(ServiceLayer&)>> ServiceSettings;
    // With a connection string, the DML layer serves the view and object managers.
    DmlLayerOptions Dml;
    bool AnyCredentials = false;  // every login is accepted, whatever --user and --password say
};

// One option: "--name" with a value, or "--name" alone when TakesValue is false. Apply answers
// false for a value it cannot use.
struct PeerOptionRow {
    const char* Name;
    bool TakesValue;
    const char* Help;
    std::function<bool(PeerProgramOptions&, const std::string&)> Apply;
};

// The options every layer of the program takes.
const std::vector<PeerOptionRow>& PeerOptionRows();

// Reads the arguments (without the program name); false with a message in error for an unknown
// option, a missing value or a value that does not fit.
bool ParsePeerOptions(const std::vector<std::string>& arguments, PeerProgramOptions& options,
                      std::string& error);

// The lines of the usage text, one per option.
std::string PeerUsage();

class PeerProgram {
public:
    // Throws the DML layer's error when its database or call log cannot be opened.
    explicit PeerProgram(PeerProgramOptions options);
    ~PeerProgram();
    PeerProgram(const PeerProgram&) = delete;
    PeerProgram& operator=(const PeerProgram&) = delete;

    // The port browse queries are taken on; 0 when the program could not listen.
    uint16_t Port() const;
    // Ends the first connection the conversation layer served (an access point's primary
    // connection) from the peer's side; false when there is none yet.
    bool ClosePrimaryConnection();
    // Runs one command line read from standard input; false for an unknown command.
    bool RunCommand(const std::string& line);

private:
    PeerProgramOptions Options;
    AccessPointPeer Calls;
    std::unique_ptr<DmlLayer> Dml;
    std::unique_ptr<ConnectPeer> Connects;
    std::unique_ptr<BrowsePeer> Browses;
};

}  // namespace LoopbackPeer
