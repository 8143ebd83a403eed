/*
 * Turns command-line options into a running peer and carries out its commands. Each option is a
 * row of one table, whose function checks the value and stores it in PeerProgramOptions;
 * ParsePeerOptions drives the rows and PeerUsage prints them. What needs the service layer is
 * stored as a setting, which the PeerProgram constructor runs once that layer exists. The
 * constructor then builds from the inside out, as each outer layer needs the port of the one
 * behind it. RunCommand later sends reply faults through the same parser, so a command and an
 * option read alike.
 */
#include "support/loopback_peer/peer_program.h"

#include "common/error.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace LoopbackPeer {
namespace {

// The whole text must be one number from 0 to limit; value is left alone on failure.
bool ReadNumber(const std::string& text, uint64_t limit, uint64_t& value, int base = 10) {
    if (text.empty())
        return false;
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an old value
    // would look like a failure here.
    errno = 0;
    const unsigned long long read = std::strtoull(text.c_str(), &end, base);
    // The end check refuses trailing text such as "12x". The sign check is needed because strtoull
    // takes "-1" and wraps it to the largest value, which a 64-bit limit would let through.
    if (errno != 0 || *end != '\0' || read > limit || text[0] == '-')
        return false;
    value = read;
    return true;
}

template <typename T>
bool ReadInto(const std::string& text, T& out, int base = 10) {
    uint64_t value = 0;
    // The limit is the largest value of an unsigned T. The inner cast undoes the promotion to int:
    // for uint16_t it gives 65535, so "65536" is refused instead of being cut to 0.
    if (!ReadNumber(text, uint64_t(T(~T(0))), value, base))
        return false;
    out = T(value);
    return true;
}

// One unit per byte without UTF-8 decoding; ASCII text keeps its characters.
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// "id:version:min:features" entries separated by ",".
bool ReadSchema(const std::string& text, std::vector<ServiceManagement::InterfaceInfo>& schema) {
    // Empty text is a valid, empty schema. On failure the entries read so far remain, so callers
    // read into a vector of their own and use it on success.
    schema.clear();
    std::stringstream entries(text);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        std::stringstream fields(entry);
        std::string field;
        uint32_t values[4] = {};
        size_t count = 0;
        // The count is tested before it indexes values, so a fifth field is refused instead of
        // written past the array. "33:2:1:0" gives ID 33, Version 2, MinVersion 1 and Features 0.
        while (std::getline(fields, field, ':'))
            if (count == 4 || !ReadInto(field, values[count++]))
                return false;
        // Too few fields also fail, and so does an empty entry between two commas, which has none.
        if (count != 4)
            return false;
        ServiceManagement::InterfaceInfo info;
        info.ID = values[0];
        info.Version = values[1];
        info.MinVersion = values[2];
        info.Features = values[3];
        schema.push_back(info);
    }
    return true;
}

// How the connect layer answers one of its exchanges.
bool ReadAnswer(const std::string& text, Answer& answer) {
    static const std::pair<const char*, Answer> names[] = {
        {"proper", Answer::Proper}, {"wrong-type", Answer::WrongType},
        {"wrong-length", Answer::WrongLength}, {"silent", Answer::Silent},
        {"close", Answer::Close}};
    for (const auto& [name, value] : names)
        if (text == name) {
            answer = value;
            return true;
        }
    return false;
}

// A reply number from 1.
bool ReadCount(const std::string& text, size_t& out) { return ReadInto(text, out) && out != 0; }

// "N:M", each a number.
bool ReadPair(const std::string& text, size_t& first, size_t& second) {
    // Splits at the first colon, so "3:10:50" fails on its second part "10:50"; a caller with a
    // third field must take it off first. The first number may already be stored when the second
    // fails.
    const size_t colon = text.find(':');
    return colon != std::string::npos && ReadInto(text.substr(0, colon), first) &&
           ReadInto(text.substr(colon + 1), second);
}

// An option whose value is the hexadecimal code of a failure the service layer answers once,
// then, after a colon, the failure's message (UTF-8, any bytes).
std::function<bool(PeerProgramOptions&, const std::string&)> FailOnce(
    Common::Error ServiceLayer::*failure) {
    // The value is checked while the options are parsed, but no ServiceLayer exists yet. The
    // failure is therefore built now and kept by value in a setting; the member pointer says which
    // of the layer's failures it fills.
    return [failure](PeerProgramOptions& options, const std::string& value) {
        uint32_t code = 0;
        const size_t colon = value.find(':');
        // Without a colon the substring is the whole value. Code 0 is refused, so a stored failure
        // has a nonzero code.
        if (!ReadInto(value.substr(0, colon), code, 16) || code == 0)
            return false;
        // Just the first colon separates, so the message may hold more: "AD0006:a:b" gives code
        // 0xAD0006 and the message "a:b".
        const Common::Error error =
            colon == std::string::npos
                ? Common::Error(code, COMMON_LINE_TAG)
                : Common::Error(code, Common::FromUtf8(value.substr(colon + 1)).c_str(),
                                COMMON_LINE_TAG);
        options.ServiceSettings.push_back(
            [failure, error](ServiceLayer& service) { service.*failure = error; });
        return true;
    };
}

}  // namespace

// The table is built at the first call and shared from then on. A row's function returns false to
// refuse its value, which ParsePeerOptions reports; a row that takes no value is given an empty
// string. Rows run in the order of the arguments, so where two options set the same field the
// later one wins. A new option needs a row here and, if it is a reply fault, a place in the --db
// check of ParsePeerOptions.
const std::vector<PeerOptionRow>& PeerOptionRows() {
    using O = PeerProgramOptions;
    static const std::vector<PeerOptionRow> rows = {
        {"--port", true, "where browse queries are taken (0: any; the port is printed)",
         [](O& o, const std::string& v) { return ReadInto(v, o.Port); }},
        {"--user", true, "the user name a login must carry (with --password)",
         [](O& o, const std::string& v) {
             // Either of --user and --password turns the check on by itself; the one not given
             // keeps the value ConnectPeerOptions starts with.
             o.Connect.CheckCredentials = true;
             o.Connect.User = Widen(v);
             return true;
         }},
        {"--password", true, "the password a login must carry",
         [](O& o, const std::string& v) {
             o.Connect.CheckCredentials = true;
             o.Connect.Password = Widen(v);
             return true;
         }},
        {"--announced-name", true,
         "the computer name the browse answer announces; \\uXXXX is the unit XXXX (hex)",
         [](O& o, const std::string& v) {
             std::u16string units;
             for (size_t i = 0; i < v.size(); ++i) {
                 uint16_t unit = 0;
                 // Text after the backslash and u that is not a hexadecimal number is no error:
                 // the backslash is then taken as a character like any other. A unit is stored as
                 // given, so a test can announce a zero or a lone surrogate.
                 if (v.compare(i, 2, "\\u") == 0 && ReadInto(v.substr(i + 2, 4), unit, 16)) {
                     units.push_back(char16_t(unit));
                     i += 5;
                 } else {
                     // The cast to uint8_t keeps a byte from 0x80 up from being sign-extended
                     // where char is signed: 0xE9 becomes the unit 0x00E9, not 0xFFE9.
                     units.push_back(char16_t(uint8_t(v[i])));
                 }
             }
             o.Browse.Units = units;
             return !units.empty();
         }},
        {"--kind", true, "the announced Kind of service 33: 0 (the stream) or 1 (a session)",
         [](O& o, const std::string& v) {
             if (v != "0" && v != "1")
                 return false;
             // Both layers are set from the one value, so what the browse answer announces matches
             // how the connect layer then talks.
             o.Browse.SeparatorFirst = v == "1";
             o.Connect.AsSession = v == "1";
             return true;
         }},
        {"--tls", true, "off, anonymous (TLS 1.2 without certificate) or certificate:FILE (PEM)",
         [](O& o, const std::string& v) {
             // "anonymous" is accepted but sets nothing: it leaves the connect options as they
             // stand, and so does not undo an "off" or a certificate given before it.
             if (v == "off") {
                 o.Connect.ServerPolicyBits = 0x0010;
                 o.Connect.CanStart = 0;
             } else if (v.rfind("certificate:", 0) == 0 && v.size() > 12) {
                 // The prefix is 12 characters long, and the size check above asks for at least
                 // one more as the file name. The file is not opened here, so a wrong path passes
                 // the parser.
                 o.Connect.CertificateFile = v.substr(12);
                 o.Connect.ServerPolicyBits = 0x0011 | 0x0020 | 0x0008;
             } else if (v != "anonymous") {
                 return false;
             }
             return true;
         }},
        {"--max-version", true, "the highest protocol version of service 33 (1: a previous "
                                "generation, connectivity version 1)",
         [](O& o, const std::string& v) {
             if (!ReadInto(v, o.Browse.HighestVersion) || o.Browse.HighestVersion == 0)
                 return false;
             // Version 1 also switches the connectivity layer. A later --max-version with a higher
             // number does not switch it back.
             if (o.Browse.HighestVersion == 1)
                 o.Connectivity.Version = 1;
             return true;
         }},
        {"--schema", true, "what GetServiceSchema answers: id:version:min:features,...",
         [](O& o, const std::string& v) {
             std::vector<ServiceManagement::InterfaceInfo> schema;
             if (!ReadSchema(v, schema))
                 return false;
             // Replaces the whole schema when it runs. Settings run in argument order, so a
             // --schema placed after --schema-entries drops the entries that option added.
             o.ServiceSettings.push_back([schema](ServiceLayer& s) { s.Schema = schema; });
             return true;
         }},
        {"--schema-entries", true,
         "N more entries (ids from 100000) in what GetServiceSchema answers: a large reply",
         [](O& o, const std::string& v) {
             size_t count = 0;
             if (!ReadCount(v, count))
                 return false;
             // Appends to the schema the service has at that moment: a count of 3 adds the ids
             // 100000, 100001 and 100002, each with version 1, minimum 1 and features 0.
             o.ServiceSettings.push_back([count](ServiceLayer& s) {
                 for (size_t i = 0; i < count; ++i)
                     s.Schema.push_back({uint32_t(100000 + i), 1, 1, 0});
             });
             return true;
         }},
        {"--min-connectivity", true, "the lowest connectivity version announced",
         [](O& o, const std::string& v) { return ReadInto(v, o.Connectivity.MinVersion); }},
        {"--no-client-info", false, "send no client information",
         [](O& o, const std::string&) {
             o.Connectivity.SendClientInfo = false;
             return true;
         }},
        {"--fail-schema-once", true,
         "the next GetServiceSchema fails with this code (hex[:message])",
         FailOnce(&ServiceLayer::SchemaFailure)},
        {"--fail-acl-once", true, "the next GetAcl fails with this code (hex[:message])",
         FailOnce(&ServiceLayer::AclFailure)},
        {"--refuse-logins", true, "refuse the first N logins",
         [](O& o, const std::string& v) { return ReadInto(v, o.Connect.RefusedConnections); }},
        {"--any-credentials", false, "accept every login, whatever --user and --password say",
         [](O& o, const std::string&) {
             // Kept as a flag of its own instead of clearing CheckCredentials here, since a --user
             // or --password further along would set that again. The constructor applies it last,
             // so its place among the arguments does not matter.
             o.AnyCredentials = true;
             return true;
         }},
        // How the connect exchange goes wrong: the answers of an old or a hostile peer.
        {"--query-answer", true,
         "the answer to the encryption query: proper, wrong-type, wrong-length, silent or close "
         "(the connection is closed instead)",
         [](O& o, const std::string& v) { return ReadAnswer(v, o.Connect.QueryAnswer); }},
        {"--login-answer", true,
         "the answer to each login message: proper, wrong-type, wrong-length, silent or close",
         [](O& o, const std::string& v) { return ReadAnswer(v, o.Connect.AuthAnswer); }},
        {"--hang-up-at-call", true,
         "the Nth call received (from 1, over every connection) is answered by ending the "
         "connection",
         [](O& o, const std::string& v) { return ReadCount(v, o.Conversation.HangUpAtRequest); }},
        {"--drip-client-info", true,
         "every connection's client information goes out one byte every N milliseconds",
         [](O& o, const std::string& v) {
             return ReadInto(v, o.Connectivity.DripMs) && o.Connectivity.DripMs > 0;
         }},
        {"--short-reply-at-call", true,
         "N:B: the reply to the Nth call received (from 1, over every connection) is only the "
         "first B bytes of its conversation packet",
         [](O& o, const std::string& v) {
             // The call number must be at least 1, but the byte count may be 0, which leaves
             // nothing of the packet.
             return ReadPair(v, o.Conversation.ShortReplyAtRequest,
                             o.Conversation.ShortReplyBytes) &&
                    o.Conversation.ShortReplyAtRequest > 0;
         }},
        {"--drip-reply-at-call", true,
         "N:B:MS: the reply to the Nth call received goes out B bytes every MS milliseconds",
         [](O& o, const std::string& v) {
             size_t ms = 0;
             const size_t colon = v.rfind(':');
             // The milliseconds are taken off at the last colon and the rest is read as a pair:
             // "3:10:50" gives 50 ms, then call 3 and 10 bytes. None of the three may be 0.
             if (colon == std::string::npos || !ReadCount(v.substr(colon + 1), ms) ||
                 !ReadPair(v.substr(0, colon), o.Conversation.DripAtRequest,
                           o.Conversation.DripBytes) ||
                 o.Conversation.DripAtRequest == 0 || o.Conversation.DripBytes == 0)
                 return false;
             o.Conversation.DripMs = int(ms);
             return true;
         }},
        {"--wrong-structure-at-call", true,
         "the reply to the Nth call received carries another call's element",
         [](O& o, const std::string& v) {
             return ReadCount(v, o.Conversation.WrongStructureAtRequest);
         }},
        {"--answer-naming-another-request", false,
         "every reply's conversation header names another request than the one answered",
         [](O& o, const std::string&) {
             o.Conversation.Mode = Misbehaviour::OtherParent;
             return true;
         }},
        {"--malformed-session-frame", false,
         "with --kind 1: once the client's first channel is open, the session gets a frame of an "
         "unknown type",
         [](O& o, const std::string&) {
             o.Connect.MalformedSessionFrame = true;
             return true;
         }},
        {"--db", true, "serve the view and object managers from this connection string's "
                       "object server (the options below need it)",
         [](O& o, const std::string& v) {
             o.Dml.ConnectionString = v;
             return !v.empty();
         }},
        {"--log", true, "append a line per call served to this file",
         [](O& o, const std::string& v) {
             o.Dml.LogFile = v;
             return !v.empty();
         }},
        {"--end-stream-at-reply", true,
         "the Nth view- or object-manager reply's stream ends halfway through it (once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.EndStreamAtReply); }},
        {"--end-stream-before-reply", true,
         "the Nth view- or object-manager call is served, then the stream ends before its reply "
         "(once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.EndStreamBeforeReply); }},
        {"--stall-at-reply", true,
         "the Nth view- or object-manager reply stops halfway through it, the stream kept open "
         "(once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.StallAtReply); }},
        {"--stall-from-reply", true,
         "the Nth view- or object-manager reply and every one after it stall as above",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.StallFromReply); }},
        {"--stall-replies-over", true,
         "every view- or object-manager reply message of more than N bytes stalls as above",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.StallRepliesOver); }},
        {"--cut-reply", true, "the Nth view- or object-manager reply's body is cut short (once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.CutReply); }},
        {"--fail-in-result-at-reply", true,
         "the Nth view- or object-manager reply fails only in \"result\" (once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.FailInResultAtReply); }},
        {"--error-part-at-reply", true,
         "the Nth view- or object-manager reply is an error part without a body (once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.ErrorPartAtReply); }},
        {"--fail-in-result-text", true,
         "the failure of --fail-in-result-at-reply and --error-part-at-reply holds this text in "
         "its message, a parameter and its cause's message, and its first 100 bytes as its raise "
         "site's function",
         [](O& o, const std::string& v) {
             o.Dml.FailInResultText = v;
             return !v.empty();
         }},
        {"--fail-in-result-codes", true,
         "the failure of --fail-in-result-at-reply and --error-part-at-reply is a chain of "
         "records with these hexadecimal codes, comma-separated, the first on top, each message "
         "in the words of a peer answer of the tool's own",
         [](O& o, const std::string& v) {
             // Cleared first, so a repeated option replaces the earlier chain instead of adding to
             // it.
             o.Dml.FailInResultCodes.clear();
             for (size_t at = 0; at <= v.size();) {
                 // With no comma left, find gives npos and min turns it into the text's size,
                 // which makes the last piece end there. For "AD0006,AD0007" the pieces start at 0
                 // and 7; at then becomes 14, past the size of 13, and the loop ends.
                 const size_t comma = std::min(v.find(',', at), v.size());
                 uint32_t code = 0;
                 // Because the loop also runs with at equal to the size, empty text or a trailing
                 // comma yields an empty piece, which is refused here.
                 if (!ReadInto(v.substr(at, comma - at), code, 16) || code == 0)
                     return false;
                 o.Dml.FailInResultCodes.push_back(code);
                 at = comma + 1;
             }
             return !o.Dml.FailInResultCodes.empty();
         }},
        {"--exit-after-reply", true,
         "the program ends (status 0) once its Nth view- or object-manager reply is sent",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.ExitAfterReply); }},
        {"--unreadable-object", true,
         "every reported object whose one-line text contains this text is sent with its first "
         "property's value damaged",
         [](O& o, const std::string& v) {
             o.Dml.UnreadableObject = v;
             return !v.empty();
         }},
        {"--padded-report", true,
         "every OpenStaticView reply ends with N empty items more than the objects found",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.PaddedReport); }},
        {"--short-report", true,
         "every OpenStaticView reply that is no count keeps only its first N objects",
         [](O& o, const std::string& v) {
             // Stored as N + 1, since 0 has to mean that the option was not given: "0" becomes 1
             // and keeps no objects, "5" becomes 6. The largest value would wrap to 0 and is
             // refused.
             return ReadInto(v, o.Dml.ShortReport) && ++o.Dml.ShortReport != 0;
         }},
        {"--over-budget-at-reply", true,
         "the Nth view- or object-manager reply gets more tiny elements than its reader's budget "
         "(twice its size plus --over-budget-allowance, 1 MiB by default) lets it build (once)",
         [](O& o, const std::string& v) { return ReadCount(v, o.Dml.OverBudgetAtReply); }},
        {"--over-budget-allowance", true,
         "the allowance of the reader's budget that --over-budget-at-reply spends, in bytes",
         [](O& o, const std::string& v) { return ReadInto(v, o.Dml.OverBudgetAllowance); }},
        {"--empty-object", true,
         "every reported object whose one-line text contains this text is sent as an empty item",
         [](O& o, const std::string& v) {
             o.Dml.EmptyObject = v;
             return !v.empty();
         }},
    };
    return rows;
}

// Applies each option as soon as it is read and stops at the first bad one, with error naming it.
// The options before it have been applied by then, so after false the caller should drop the whole
// PeerProgramOptions.
bool ParsePeerOptions(const std::vector<std::string>& arguments, PeerProgramOptions& options,
                      std::string& error) {
    const std::vector<PeerOptionRow>& rows = PeerOptionRows();
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        const PeerOptionRow* row = nullptr;
        for (const PeerOptionRow& candidate : rows)
            if (name == candidate.Name)
                row = &candidate;
        if (!row) {
            error = "unknown option '" + name + "'";
            return false;
        }
        std::string value;
        if (row->TakesValue) {
            if (i + 1 == arguments.size()) {
                error = "option '" + name + "' needs a value";
                return false;
            }
            // The next argument is the value whatever it looks like: "--log --tls" logs to a file
            // named "--tls". The increment keeps the loop from reading it as an option.
            value = arguments[++i];
        }
        if (!row->Apply(options, value)) {
            error = "option '" + name + "' cannot take '" + value + "'";
            return false;
        }
    }
    // Checked after the loop, so --db may come after the options that need it. The settings that
    // merely shape a fault (--fail-in-result-text, --fail-in-result-codes and
    // --over-budget-allowance) are not listed and pass without it.
    const DmlLayerOptions& dml = options.Dml;
    if (dml.ConnectionString.empty() &&
        (!dml.LogFile.empty() || dml.EndStreamAtReply || dml.EndStreamBeforeReply || dml.StallAtReply || dml.StallFromReply ||
         dml.StallRepliesOver || dml.CutReply ||
         dml.FailInResultAtReply || dml.ErrorPartAtReply || dml.ExitAfterReply || !dml.UnreadableObject.empty() ||
         !dml.EmptyObject.empty() || dml.PaddedReport || dml.ShortReport ||
         dml.OverBudgetAtReply)) {
        error = "the call log and the reply faults need --db";
        return false;
    }
    return true;
}

std::string PeerUsage() {
    std::string usage = "usage: loopback_peer [options]\n";
    for (const PeerOptionRow& row : PeerOptionRows())
        usage += std::string("  ") + row.Name + (row.TakesValue ? " VALUE" : "") + "  " +
                 row.Help + "\n";
    usage += "Commands on standard input: close-primary, clear-faults (of the view and object "
             "managers' replies), faults OPTIONS (the reply faults of these options, separated "
             "by spaces, in place of the others, the next view- or object-manager reply being "
             "reply 1), close-db and open-db (the database's files may be replaced between "
             "them). Ends when its input ends or on SIGTERM.\n";
    return usage;
}

// The layers are set up before the two peers that clients reach first, Connects and Browses, are
// made, so a client that comes in through them meets the configured behaviour from its first call.
PeerProgram::PeerProgram(PeerProgramOptions options) : Options(std::move(options)) {
    for (const auto& setting : Options.ServiceSettings)
        setting(Calls.Service);
    Calls.Conversations.SetConnectivityKnobs(Options.Connectivity);
    Calls.Conversations.SetKnobs(Options.Conversation);
    if (!Options.Dml.ConnectionString.empty()) {
        // Made after the settings have run and kept in Dml for the program's life, as the
        // conversation layer holds a hook taken from it. Dml stays null without --db, which
        // RunCommand tests.
        Dml = std::make_unique<DmlLayer>(Calls.Service, Options.Dml);
        Calls.Conversations.SetReplyHook(Dml->ConversationReplyHook());
    }
    // Changed in a copy, so Options keeps what was asked for.
    ConnectPeerOptions connect = Options.Connect;
    if (Options.AnyCredentials)
        connect.CheckCredentials = false;
    // The connect peer is told the conversation layer's port, so that layer must have one before
    // this point.
    connect.ForwardPort = Calls.Conversations.GetPort();
    Connects = std::make_unique<ConnectPeer>(connect);
    BrowsePeerOptions browse = Options.Browse;
    // Two ports are involved: the one where browse queries are taken, from --port, and the one the
    // browse answer sends clients to, which is the connect peer's. Connects must exist first for
    // its port to be known.
    browse.TcpPort = Options.Port;
    browse.AnnouncedTcpPort = Connects->Port();
    Browses = std::make_unique<BrowsePeer>(browse);
}

PeerProgram::~PeerProgram() {
    // Outside in: no new browse query or login reaches a layer that has gone.
    Browses.reset();
    // Dml and Calls are not reset here; they go with the other members once this body is done,
    // when both outer peers are already gone.
    Connects.reset();
}

// 0 when either peer has no port: a browse port is no use if the logins it leads to cannot be
// taken. The main program takes 0 as a failed start.
uint16_t PeerProgram::Port() const { return Connects->Port() ? Browses->TcpPort() : 0; }

bool PeerProgram::ClosePrimaryConnection() {
    // The link with index 0 counts as the primary one; when there is none, the command fails.
    ConnectivityLayer* primary = Calls.Conversations.Link(0);
    if (!primary)
        return false;
    primary->ShutdownWrite();
    return true;
}

// False makes the main program print "failed" for the line. The commands on the database and its
// reply faults also test Dml, so without --db they fall through to the end and fail like an
// unknown command.
bool PeerProgram::RunCommand(const std::string& line) {
    if (line == "close-primary")
        return ClosePrimaryConnection();
    if (line == "clear-faults" && Dml) {
        Dml->ClearFaults();
        return true;
    }
    // The prefix is 7 characters with its space. With nothing after it, no option is parsed and
    // the default faults are set, which means none.
    if (line.rfind("faults ", 0) == 0 && Dml) {
        std::vector<std::string> arguments;
        // Words are split at white space with no quoting, so a value that holds a space cannot be
        // given this way.
        std::stringstream words(line.substr(7));
        for (std::string word; words >> word;)
            arguments.push_back(word);
        // Starts from fresh options, so a fault not named in this line is off: after "faults
        // --cut-reply 2" no earlier fault remains. The connection string is copied to meet the
        // parser's --db check.
        PeerProgramOptions faults;
        faults.Dml.ConnectionString = Options.Dml.ConnectionString;
        std::string error;
        if (!ParsePeerOptions(arguments, faults, error))
            return false;
        // Nothing changes until the whole line has parsed, so a bad option leaves the present
        // faults in force. Just the Dml part is handed on: an option such as --port parses here
        // but has no effect.
        Dml->SetFaults(faults.Dml);
        return true;
    }
    if (line == "close-db" && Dml) {
        Dml->CloseDatabase();
        return true;
    }
    // Unlike close-db, which reports success once called, this passes on whether the database
    // could be opened.
    if (line == "open-db" && Dml)
        return Dml->OpenDatabase();
    return false;
}

}  // namespace LoopbackPeer
