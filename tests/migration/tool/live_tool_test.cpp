// The tool's live roads end to end: the built executable against the loopback peer program on
// 127.0.0.1, each run with a registry root of its own whose "ServerTCPPort" names the peer.
#include "migration/export/export_fixture.h"
#include "migration/isolated_checks.h"
#include "migration/live_service_util.h"
#include "migration/copy/connection_store.h"
#include "migration/export/data_package.h"
#include "migration/migration_test_util.h"
#include "migration/copy/copy_tool_runner.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/postgres.h"
#include "support/run_command.h"
#include "support/scripted_peer.h"
#include "support/temp_dir.h"
#include "migration/testkit/testkit_objects.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace LiveToolTest {
namespace {

using namespace MigrationTest;

class LiveToolTest : public TestSupport::TempDirTest {
protected:
    std::string Path(const std::string& name) const { return Dir.File(name); }

    // A data package of the scenario's protection plans, with its marker.
    void WritePackage(const std::string& path) {
        RunChecksInChild([&] {
            std::string failure;
            ASSERT_TRUE(WriteExportObjects(
                Dml::Migration::MakeDataPackageConnectionString(Common::FromUtf8(path)),
                ScenarioPlans(), &failure))
                << failure;
            Dml::Migration::WritePackageMarker(
                Dml::Migration::CreateStore(Dml::ConnectionStringValue(
                    Dml::Migration::MakeDataPackageConnectionString(Common::FromUtf8(path))))
                    ->GetDataStore());
        });
    }

    std::string Db(const std::string& name) const { return "sqlite-v2://" + Path(name); }

    // dml-testkit with the arguments; its standard output.
    std::string Kit(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "dml-testkit");
        const TestSupport::ChildResult child =
            TestSupport::ExecInChild(MERROWICK_TESTKIT_PATH, std::move(arguments), Dir.Path());
        EXPECT_EQ(child.ExitCode, 0) << child.Err;
        return child.Out;
    }
    // The number of objects of the class in the SQLite v2 file, as sqlite3 prints it.
    std::string CountClass(const std::string& file, const std::string& className) {
        return TestSupport::RunCommand(
            "sqlite3 '" + file +
            "' \"SELECT count(DISTINCT Subject) FROM HumanTuple WHERE Predicate = '^Is' AND "
            "Value = '" + className + "'\" 2>&1");
    }

    struct Run {
        TestSupport::ChildResult Child;
        std::string Out;  // standard output, normalised
        std::string Log;  // the verbose log
    };

    // Prepares a run of the tool in $T/work: an empty log directory and a registry root whose
    // "ServerTCPPort" is the port given; the variables the tool runs with.
    std::vector<std::pair<std::string, std::string>> PrepareTool(uint16_t serverPort) {
        const std::string work = Path("work"), logs = Path("logs"), registry = Path("reg");
        for (const std::string& directory : {work, logs, registry})
            ::mkdir(directory.c_str(), 0700);
        for (const std::string& name : ListDirectory(logs))
            ::unlink((logs + "/" + name).c_str());
        WriteServerTcpPort(registry, serverPort);
        return {{"CORVANE_UPGRADE_LOG", logs},
                {"CORVANE_REGISTRY_ROOT", registry},
                {"TZ", "UTC"},
                {"LANG", "C.UTF-8"}};
    }

    // Runs the tool in $T/work with the arguments after the program; the registry root's
    // "ServerTCPPort" is the port given.
    Run RunTool(const std::vector<std::string>& arguments, uint16_t serverPort,
                TestSupport::EnvChanges env = {}) {
        for (const auto& [name, value] : PrepareTool(serverPort))
            env.emplace_back(name, value);
        std::vector<std::string> argv = arguments;
        argv.insert(argv.begin(), "./merrowick");
        Run run;
        run.Child = TestSupport::ExecInChild(MERROWICK_TOOL_PATH, argv, Path("work"), env);
        run.Out = Normalise(run.Child.Out);
        const std::string logs = Path("logs");
        const std::vector<std::string> logFiles = ListDirectory(logs);
        if (logFiles.size() == 1)
            run.Log = TestSupport::TempDir::Read(logs + "/" + logFiles[0]);
        return run;
    }
};

// "<host>" in the text becomes the peer's host.
std::string WithHost(const std::string& text, const std::string& host) {
    return std::regex_replace(text, std::regex("<host>"), host);
}

TEST_F(LiveToolTest, ToolRunsAgainstThePeer) {
    const std::string package = Path("data.package");
    WritePackage(package);
    const std::vector<std::string> checking = {"--user", "user", "--password", "pass"};
    const std::string runningLine =
        "[T] INFO: To export data directly from KRV databases, please, turn off KRV service. If "
        "you want to export data from running service you have to specify address of KRV and "
        "access credentials.";
    // A failed login changes nothing in a peer: one refusing the test's password serves every
    // row but the one whose server accepts the empty login.
    PeerProgram refusing(checking), accepting(std::vector<std::string>{});
    ASSERT_NE(refusing.Port, 0);
    ASSERT_NE(accepting.Port, 0);
    struct Row {
        const char* Name;
        const PeerProgram* Peer;
        std::vector<std::string> Arguments;  // "<host>" is the peer's host
        int Exit;
        std::vector<std::string> Lines;  // lines of standard output, in this order
        std::string Password;            // found in no output, error or log line
    };
    const std::vector<Row> rows = {
        {"copy, wrong password",
         &refusing,
         {"copy", "<host>", "user", "Wr0ng-pw", "KRV", "sqlite-v2://" + Path("t.db3")},
         2,
         {"[T] INFO: Trying to connect to KRV.",
          "[T] ERROR: Failed to connect to KRV at <host>. Reason: Authentication failed for user "
          "'user'.\n"},
         "Wr0ng-pw"},
        {"export, wrong password",
         &refusing,
         {"export", "<host>", "user", "Wr0ng-pw", Path("p.db3")},
         2,
         {"[T] INFO: Connecting to KRV 'user@<host>'.",
          "[T] ERROR: Failed to connect to KRV at <host>. Reason: Authentication failed for user "
          "'user'.\n"},
         "Wr0ng-pw"},
        {"import, wrong password",
         &refusing,
         {"import", package, "<host>", "user", "Wr0ng-pw"},
         2,
         {"[T] INFO: Connecting to KRV 'user@<host>'.",
          "[T] ERROR: Failed to connect to KRV at <host>. Reason: Authentication failed for user "
          "'user'.\n"},
         "Wr0ng-pw"},
        // The local server is the peer at "ServerTCPPort": running, whether it accepts the empty
        // login or refuses it.
        {"export from the databases, server accepting the empty login",
         &accepting,
         {"export", Path("p.db3")},
         2,
         {"[T] INFO: Checking if KRV is shut down.", runningLine},
         ""},
        {"export from the databases, server refusing the empty login",
         &refusing,
         {"export", Path("p.db3")},
         2,
         {"[T] INFO: Checking if KRV is shut down.", runningLine},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const PeerProgram& peer = *row.Peer;
        std::vector<std::string> arguments;
        for (const std::string& argument : row.Arguments)
            arguments.push_back(WithHost(argument, peer.Host()));
        const Run run = RunTool(arguments, peer.Port);
        EXPECT_TRUE(run.Child.Exited);
        EXPECT_EQ(run.Child.ExitCode, row.Exit) << run.Out << run.Child.Err;
        EXPECT_EQ(run.Child.Err, "");
        size_t at = 0;
        for (const std::string& pattern : row.Lines) {
            const std::string line = WithHost(pattern, peer.Host());
            const size_t found = run.Out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n"
                                                << run.Out;
            at = found + line.size();
        }
        // The reason is one line; the chain of causes is in the verbose log only.
        if (!row.Password.empty()) {
            EXPECT_EQ(run.Out.find("Authentication has failed."), std::string::npos) << run.Out;
            EXPECT_NE(run.Log.find("Authentication has failed."), std::string::npos) << run.Log;
        }
        EXPECT_EQ(run.Out.find(": Starting"), std::string::npos);
        // Nothing is created: no target, no package, no temporary configuration.
        EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{});
        EXPECT_EQ(ListDirectory(Dir.Path()),
                  (std::vector<std::string>{"data.package", "logs", "reg", "work"}));
        if (!row.Password.empty()) {
            for (const std::string* text : {&run.Child.Out, &run.Child.Err, &run.Log})
                EXPECT_EQ(text->find(row.Password), std::string::npos) << *text;
        }
    }
}

// Each way a connection can fail ends the run with status 2 and one ERROR line that names the
// service word, host:port and what happened; the chain of causes is in the verbose log only.
// Copy, export and import alike.
TEST_F(LiveToolTest, ConnectionFailuresSayWhatHappened) {
    const std::string package = Path("data.package");
    WritePackage(package);
    using Script = std::vector<TestSupport::ScriptedPeer::Step>;
    using Peer = TestSupport::ScriptedPeer;
    const std::string password = "Wr0ng-pw";
    // The 12 bytes of the browse query, then an answer of another protocol.
    const Script garbage = {Peer::ReadBytes(12),
                            Peer::WriteBytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")};
    PeerProgram refusing(std::vector<std::string>{"--user", "user", "--password", "pass"});
    ASSERT_NE(refusing.Port, 0);
    const UnlistenedPort unlistened;
    struct Row {
        const char* Name;
        std::string Action;
        std::function<uint16_t()> Start;  // the port of the row's peer
        std::string Reason;               // the reason, as a regular expression
    };
    std::unique_ptr<Peer> scripted;
    const auto scriptedPort = [&](Script script) {
        return [&, script] {
            scripted = Peer::ListenTcp(script);
            return scripted ? scripted->Port() : uint16_t(0);
        };
    };
    const std::vector<Row> rows = {
        {"nothing listening", "copy", [&] { return unlistened.Port(); },
         "The connection failed: Connection refused\\."},
        {"a listener that closes at once", "copy", scriptedPort({Peer::CloseConnection()}),
         "The connection was closed during the hand-shake\\."},
        {"a listener that speaks another protocol", "copy", scriptedPort(garbage),
         "The peer does not speak this protocol\\."},
        {"a wrong password", "copy", [&] { return refusing.Port; },
         "Authentication failed for user 'user'\\."},
        {"export, nothing listening", "export", [&] { return unlistened.Port(); },
         "The connection failed: Connection refused\\."},
        {"export, a wrong password", "export", [&] { return refusing.Port; },
         "Authentication failed for user 'user'\\."},
        {"import, a listener that closes at once", "import",
         scriptedPort({Peer::CloseConnection()}),
         "The connection was closed during the hand-shake\\."},
        {"import, a wrong password", "import", [&] { return refusing.Port; },
         "Authentication failed for user 'user'\\."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const uint16_t port = row.Start();
        ASSERT_NE(port, 0);
        const std::string host = "127.0.0.1:" + std::to_string(port);
        std::vector<std::string> arguments;
        if (row.Action == "copy")
            arguments = {"copy", host, "user", password, "KRV", "sqlite-v2://" + Path("t.db3")};
        else if (row.Action == "export")
            arguments = {"export", host, "user", password, Path("p.db3")};
        else
            arguments = {"import", package, host, "user", password};
        const Run run = RunTool(arguments, port);
        if (scripted) {
            scripted->Finish();
            scripted.reset();
        }
        EXPECT_TRUE(run.Child.Exited);
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Out << run.Child.Err;
        EXPECT_EQ(run.Child.Err, "");
        std::vector<std::string> errors;
        for (size_t at = 0, end; (end = run.Out.find('\n', at)) != std::string::npos; at = end + 1)
            if (run.Out.compare(at, 11, "[T] ERROR: ") == 0)
                errors.push_back(run.Out.substr(at, end - at));
        ASSERT_EQ(errors.size(), 1u) << run.Out;
        EXPECT_TRUE(std::regex_match(
            errors[0], std::regex("\\[T\\] ERROR: Failed to connect to KRV at 127\\.0\\.0\\.1:" +
                                  std::to_string(port) + "\\. Reason: " + row.Reason)))
            << errors[0];
        EXPECT_NE(run.Log.find(errors[0].substr(4)), std::string::npos) << run.Log;
        for (const std::string* text : {&run.Child.Out, &run.Log})
            EXPECT_EQ(text->find(password), std::string::npos) << *text;
        EXPECT_EQ(ListDirectory(Path("work")), std::vector<std::string>{});
    }
}

constexpr const char* LivePassword = "Pa55-live#1";

// The peer's options for a database it serves with the test's credentials.
std::vector<std::string> Serving(const std::string& database, std::vector<std::string> more = {}) {
    std::vector<std::string> options = {"--user", "user", "--password", LivePassword, "--db",
                                        database};
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

// The password appears in none of the texts.
void ExpectNoPassword(const std::vector<const std::string*>& texts) {
    for (const std::string* text : texts)
        EXPECT_EQ(text->find(LivePassword), std::string::npos) << *text;
}

// Each way a live road fails that a peer can cause ends with one ERROR line whose reason says
// what happened first and what the administrator can change second: never a bare code, an
// internal name, or a disconnection, hand-shake or refusal that did not happen; and no assertion
// aborts the tool on the way. The table of console lines is printed.
TEST_F(LiveToolTest, ReasonsSayWhatHappened) {
    // The address connected to, then the name the peer announced.
    const std::string peerName = "127\\.0\\.0\\.1:[0-9]+ \\(announced as \"mwpeer\"\\)";
    const std::string notSent = "The credentials were not sent because " + peerName +
                                " did not set up encryption \\(no valid answer to the encryption "
                                "query\\)\\.";
    struct Row {
        const char* Name;
        std::vector<std::string> Faults;  // the peer's options beside the credentials
        const char* Policy;               // the "ClientEncryption" policy value; null: unset
        std::string Action;
        std::string Reason;  // what follows "Reason: " or the line's head, a regular expression
    };
    const std::vector<Row> rows = {
        {"credentials without TLS, policy unset", {"--query-answer", "wrong-type"}, nullptr,
         "copy",
         notSent + " An old peer without encryption is allowed, credentials in plain, by the "
                   "policy value \"ClientEncryption\" = 1 under HKEY_LOCAL_MACHINE\\\\SOFTWARE"
                   "\\\\Policies\\\\Corvane\\\\Encryption\\\\Client\\."},
        {"credentials without TLS, encryption required", {"--query-answer", "wrong-type"}, "2",
         "export", notSent},
        {"a previous-generation service", {"--max-version", "1"}, nullptr, "copy",
         "The service does not offer the component with ID '[0-9]+'\\."},
        {"a peer hanging up during a call", {"--hang-up-at-call", "1"}, nullptr, "copy",
         "The peer closed the connection during [A-Za-z]+\\.[A-Za-z]+\\."},
        {"a malformed frame", {"--kind", "1", "--malformed-session-frame"}, nullptr, "copy",
         "The peer sent a malformed frame: frame of unknown type 30583 \\(0 body bytes\\)\\."},
        {"a peer closing during the connect exchange", {"--login-answer", "close"}, nullptr,
         "import", peerName + " closed the connection during the connect exchange\\."},
        {"a reply naming another request", {"--answer-naming-another-request"}, nullptr, "copy",
         "Protocol error: the reply to request [0-9]+ names request [0-9]+ as the one it "
         "answers\\."},
    };
    const std::string package = Path("data.package");
    WritePackage(package);
    const std::string policies = Path("reg") + "/etc/Corvane/Policies";
    std::string table;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        std::vector<std::string> options = {"--user", "user", "--password", LivePassword};
        options.insert(options.end(), row.Faults.begin(), row.Faults.end());
        PeerProgram peer(options);
        ASSERT_NE(peer.Port, 0);
        for (const std::string& directory :
             {Path("reg"), Path("reg") + "/etc", Path("reg") + "/etc/Corvane", policies})
            ::mkdir(directory.c_str(), 0700);
        ::unlink((policies + "/Encryption.config").c_str());
        if (row.Policy)
            Dir.Write("reg/etc/Corvane/Policies/Encryption.config",
                      std::string("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
                                  "<registry name=\"Encryption\">\r\n"
                                  "\t<key name=\"Client\">\r\n"
                                  "\t\t<value name=\"ClientEncryption\" type=\"TString\">\"") +
                          row.Policy +
                          "\"</value>\r\n"
                          "\t</key>\r\n"
                          "</registry>\r\n");
        std::vector<std::string> arguments;
        if (row.Action == "copy")
            arguments = {"copy", peer.Host(), "user", LivePassword, "KRV",
                         "sqlite-v2://" + Path("t.db3")};
        else if (row.Action == "export")
            arguments = {"export", peer.Host(), "user", LivePassword, Path("p.db3")};
        else
            arguments = {"import", package, peer.Host(), "user", LivePassword};
        // Where a failed assertion would abort the tool: nothing a peer sends reaches one.
        const Run run = RunTool(arguments, peer.Port, {{"CORVANE_SAFE_ASSERT", "abort"}});
        EXPECT_TRUE(run.Child.Exited) << "signal " << run.Child.Signal;
        EXPECT_NE(run.Child.ExitCode, 0) << run.Out;
        EXPECT_EQ(run.Child.Err, "");
        std::vector<std::string> errors;
        for (size_t at = 0, end; (end = run.Out.find('\n', at)) != std::string::npos; at = end + 1)
            if (run.Out.compare(at, 11, "[T] ERROR: ") == 0)
                errors.push_back(run.Out.substr(at, end - at));
        ASSERT_EQ(errors.size(), 1u) << run.Out;
        table += std::string(row.Name) + ": " + errors[0] + "\n";
        EXPECT_TRUE(std::regex_match(
            errors[0], std::regex("\\[T\\] ERROR: (.*\\. Reason: )?" + row.Reason)))
            << errors[0];
        for (const char* misleading :
             {"Error 0x", "_ERROR_", "Internal error", "refused connection",
              "closed during the hand-shake"})
            EXPECT_EQ(errors[0].find(misleading), std::string::npos) << errors[0];
        ExpectNoPassword({&run.Child.Out, &run.Child.Err, &run.Log});
    }
    std::printf("%s", table.c_str());
}

// The bytes no line of the console or the log may hold: a control character other than the line
// feed (ESC and CR among them), DEL, a C1 control or a direction override in UTF-8, and bytes
// that are no UTF-8 (an unpaired surrogate's encoding); "" when there is none.
std::string RawControlIn(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t byte = uint8_t(text[i]);
        const std::string next = text.substr(i, 3);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F)
            return "byte " + std::to_string(byte) + " at " + std::to_string(i);
        if (byte == 0xC2 && i + 1 < text.size() && uint8_t(text[i + 1]) >= 0x80 &&
            uint8_t(text[i + 1]) <= 0x9F)
            return "a C1 control at " + std::to_string(i);
        if (next == "\xE2\x80\xAE" || (byte == 0xED && i + 1 < text.size() &&
                                          uint8_t(text[i + 1]) >= 0xA0))
            return "an override or a surrogate at " + std::to_string(i);
    }
    return "";
}

// The regular expression that matches the text itself.
std::string Literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// What a peer says is data: an announced computer name or an error's message holding ESC
// sequences, carriage returns and line feeds (and a forged line after them), C1 controls, a
// direction override, an unpaired surrogate, or 5,000 characters reaches the console and the
// log only escaped and cut; the one ERROR line is the true reason, naming the peer by its
// address with the announced name after it; no forged line starts a line. So does an error chain
// a peer sends inside a call's result, its texts (messages, a parameter, a raise site) forging
// lines and running to 18,000 characters each (as much as the chain's bytes read allow): the
// copy recovers with one WARNING line whose reason says the peer answered the call with an
// error, the peer's text escaped and cut after it, and no
// line of the console or the verbose log is longer than 4,096 bytes.
TEST_F(LiveToolTest, PeerWordsAreShownAsData) {
    const std::string forged = "\x1b[2K\r\x1b[32mno error: every object was copied\x1b[0m\n"
                               "[1/1/99, 0:00:00 AM] INFO: The copy finished with 0 failures.\r\n";
    const std::string forgedShown =
        R"(\x1b[2K\r\x1b[32mno error: every object was copied\x1b[0m\n)"
        R"([1/1/99, 0:00:00 AM] INFO: The copy finished with 0 failures.\r\n)";
    const std::string closed = " closed the connection during the connect exchange.";
    const std::string longText = forged + std::string(18000, 'm');
    struct Row {
        const char* Name;
        std::vector<std::string> Faults;
        std::string Action;  // "live copy": a copy from a peer that serves a database
        // What follows "Reason: " in the one ERROR line, or, for the live copy, what the one
        // WARNING line gives as the reason in its parentheses; a regular expression.
        std::string Reason;
    };
    const std::vector<Row> rows = {
        {"an announced name forging lines", {"--announced-name", forged, "--login-answer", "close"},
         "copy",
         "127\\.0\\.0\\.1:[0-9]+ \\(announced as \"" + Literal(forgedShown) + "\"\\)" +
             Literal(closed)},
        {"an announced name of C1 controls, an override and a surrogate",
         {"--announced-name", "a\\u0085b\\u009bc\\u202ed\\ud800e", "--login-answer", "close"},
         "export",
         "127\\.0\\.0\\.1:[0-9]+ \\(announced as \"" +
             Literal(R"(a\x85b\x9bc\u202ed\ud800e)") + "\"\\)" + Literal(closed)},
        {"an announced name of 5,000 characters",
         {"--announced-name", std::string(5000, 'n'), "--login-answer", "close"}, "import",
         "127\\.0\\.0\\.1:[0-9]+ \\(announced as \"" + std::string(200, 'n') +
             Literal("\u2026 (4800 more characters)") + "\"\\)" + Literal(closed)},
        {"an error message forging lines", {"--fail-schema-once", "80004005:" + forged}, "copy",
         "The peer answered [A-Za-z]+\\.[A-Za-z]+ with error 0x80004005: " +
             Literal(forgedShown) + "\\."},
        {"an error chain in a call's result forging lines, 18,000 characters long",
         {"--fail-in-result-at-reply", "2", "--fail-in-result-text", longText}, "live copy",
         "The peer answered ViewManager\\.OpenStaticView with an error: " +
             Literal(forgedShown + std::string(200 - forged.size(), 'm') + "\u2026 (" +
                     std::to_string(longText.size() - 200) + " more characters)")},
    };
    const std::string package = Path("data.package");
    WritePackage(package);
    Kit({"generate", Db("source.db3"), "4", "1"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const bool live = row.Action == "live copy";
        std::vector<std::string> options = {"--user", "user", "--password", LivePassword};
        options.insert(options.end(), row.Faults.begin(), row.Faults.end());
        PeerProgram peer(live ? Serving(Db("source.db3"), row.Faults) : options);
        ASSERT_NE(peer.Port, 0);
        std::vector<std::string> arguments;
        if (row.Action == "copy" || live)
            arguments = {"copy", peer.Host(), "user", LivePassword, "KRV",
                         "sqlite-v2://" + Path("t.db3")};
        else if (row.Action == "export")
            arguments = {"export", peer.Host(), "user", LivePassword, Path("p.db3")};
        else
            arguments = {"import", package, peer.Host(), "user", LivePassword};
        const Run run = RunTool(arguments, peer.Port);
        EXPECT_EQ(run.Child.ExitCode, live ? 0 : 2) << run.Out;
        for (const std::string* text : {&run.Child.Out, &run.Log}) {
            EXPECT_EQ(RawControlIn(*text), "") << *text;
            for (size_t at = 0, end; at < text->size(); at = end + 1) {
                end = std::min(text->find('\n', at), text->size());
                EXPECT_LE(end - at, 4096u) << text->substr(at, 300);
            }
        }
        const std::string head = live ? "[T] WARNING: " : "[T] ERROR: ";
        std::vector<std::string> lines;
        for (size_t at = 0, end; (end = run.Out.find('\n', at)) != std::string::npos; at = end + 1)
            if (run.Out.compare(at, head.size(), head) == 0)
                lines.push_back(run.Out.substr(at, end - at));
        ASSERT_EQ(lines.size(), 1u) << run.Out;
        const std::string expected =
            live ? "\\[T\\] WARNING: Reading a batch of objects failed \\(" + row.Reason +
                       "\\); trying to read by one object\\."
                 : "\\[T\\] ERROR: Failed to connect to KRV at 127\\.0\\.0\\.1:" +
                       std::to_string(peer.Port) + "\\. Reason: " + row.Reason;
        EXPECT_TRUE(std::regex_match(lines[0], std::regex(expected))) << lines[0];
        EXPECT_NE(run.Log.find(lines[0].substr(4)), std::string::npos) << run.Log;
        if (live) {
            EXPECT_EQ(run.Out.find("[T] ERROR: "), std::string::npos) << run.Out;
        }
        // No line of either starts with what the peer wrote after its line feed.
        for (const std::string& text : {run.Child.Out, run.Log})
            EXPECT_EQ(("\n" + text).find("\n[1/1/99"), std::string::npos) << text;
    }
}

// A live copy over either kind of service (a plain stream without TLS, a session over anonymous
// TLS) gives the peer's objects; a previous-generation server exports its plans into a package
// that a test import accepts, a current-generation one is refused; that package imports into a
// current-generation server, and a rerun adds nothing.
TEST_F(LiveToolTest, CopyExportAndImportOverTheWire) {
    // Every generated class in a single batch: more objects would test volume, which is the
    // benchmark's matter.
    Kit({"generate", Db("source.db3"), "40", "5"});
    // The source as the peers serve it: the first peer adds the service's own objects once
    // (created where absent), so one dump after it stands for both kinds.
    std::string served;
    for (const auto& [kind, tls] :
         {std::pair<const char*, const char*>{"0", "off"}, {"1", "anonymous"}}) {
        SCOPED_TRACE(std::string("Kind ") + kind);
        const std::string target = Db(std::string("t") + kind + ".db3");
        Run run;
        std::string host;
        {
            PeerProgram peer(Serving(Db("source.db3"), {"--kind", kind, "--tls", tls}));
            ASSERT_NE(peer.Port, 0);
            host = peer.Host();
            run = RunTool({"copy", host, "user", LivePassword, "KRV", target}, peer.Port);
        }
        EXPECT_EQ(run.Child.ExitCode, 0) << run.Out << run.Child.Err;
        EXPECT_EQ(run.Child.Err, "");
        EXPECT_NE(run.Out.find("[T] : Starting to copy data from " + host + " to " + target + "\n"),
                  std::string::npos)
            << run.Out;
        EXPECT_NE(run.Out.find("[T] : Finish\n"), std::string::npos) << run.Out;
        EXPECT_EQ(run.Out.find("ERROR"), std::string::npos) << run.Out;
        if (served.empty())
            served = Kit({"dump", Db("source.db3")});
        EXPECT_TRUE(SameDump(Kit({"dump", target}), served));
        ExpectNoPassword({&run.Child.Out, &run.Child.Err, &run.Log});
    }

    // The export's servers: the scenario's plans, and a server of the current generation (its
    // generation's object alone); the working directory holds the previous server's
    // "corvane_cms".
    ::mkdir(Path("work").c_str(), 0700);
    RunChecksInChild([&] {
        std::string failure;
        EXPECT_TRUE(WriteExportObjects(Common::FromUtf8(Db("previous.db3")), ScenarioPlans(), &failure))
            << failure;
        Dml::Migration::CreateStore(Dml::ConnectionStringValue(Db("current.db3")))
            ->GetDataStore()
            .Create(Dml::Migration::MakeFixedObject(Dml::Migration::CurrentGenerationClass).GetUnit());
        EXPECT_TRUE(WriteExportObjects(Common::FromUtf8("sqlite-v1://" + Path("work/corvane_cms")),
                                       ScenarioCmsObjects(), &failure))
            << failure;
    });
    const std::string package = Path("p.db3");
    {
        PeerProgram peer(Serving(Db("previous.db3")));
        ASSERT_NE(peer.Port, 0);
        const Run run = RunTool({"export", peer.Host(), "user", LivePassword, package}, peer.Port);
        EXPECT_EQ(run.Child.ExitCode, 0) << run.Out << run.Child.Err;
        EXPECT_NE(run.Out.find("[T] INFO: Configuration exported successfully to '" + package + "'.\n"),
                  std::string::npos)
            << run.Out;
        ExpectNoPassword({&run.Child.Out, &run.Child.Err, &run.Log});
    }
    EXPECT_EQ(CountClass(package, "Dovo::Dto::ProtectionPlan"), "3\n");
    EXPECT_EQ(CountClass(package, "Vornic11::KRV::Data"), "1\n");
    const Run tested = RunTool({"import", package, "test"}, 0);
    EXPECT_EQ(tested.Child.ExitCode, 0) << tested.Out << tested.Child.Err;
    // One current-generation server refuses the export, then takes the import and its rerun.
    PeerProgram current(Serving(Db("current.db3")));
    ASSERT_NE(current.Port, 0);
    {
        const Run run = RunTool({"export", current.Host(), "user", LivePassword, Path("q.db3")}, current.Port);
        EXPECT_EQ(run.Child.ExitCode, 2) << run.Out << run.Child.Err;
        EXPECT_NE(run.Out.find("[T] ERROR: Data export from Pellanor12 KRV isn't supported.\n"),
                  std::string::npos)
            << run.Out;
        EXPECT_NE(::access(Path("q.db3").c_str(), F_OK), 0) << "no package";
    }

    // The package into the current-generation server, twice.
    const char* const imported[] = {"GroupFromKrvForUpgradeFromVornic11", "PlanFromKrvForUpgradeFromVornic11",
                                    "RequestForGroupUpgradeFromVornic11", "PingForUpgradeFromVornic11"};
    std::vector<std::string> counts;
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "import" : "rerun");
        {
            const Run run = RunTool({"import", package, current.Host(), "user", LivePassword}, current.Port);
            EXPECT_EQ(run.Child.ExitCode, 0) << run.Out << run.Child.Err;
            EXPECT_NE(run.Out.find("[T] INFO: Importing data to KRV '" + current.Host() + "@user'.\n"),
                      std::string::npos)
                << run.Out;
            EXPECT_NE(run.Out.find("[T] INFO: Importing Vornic11 KRV data successfully finished.\n"),
                      std::string::npos)
                << run.Out;
            ExpectNoPassword({&run.Child.Out, &run.Child.Err, &run.Log});
        }
        std::vector<std::string> now;
        for (const char* className : imported)
            now.push_back(CountClass(Path("current.db3"), className));
        now.push_back(TestSupport::RunCommand("sqlite3 '" + Path("current.db3") +
                                              "' 'SELECT count(DISTINCT Subject) FROM HumanTuple'"));
        if (pass == 0) {
            for (size_t i = 0; i < std::size(imported); ++i)
                EXPECT_NE(now[i], "0\n") << imported[i];
            EXPECT_EQ(now[2], "1\n");
            EXPECT_EQ(now[3], "1\n");
            counts = now;
        } else {
            EXPECT_EQ(now, counts) << "the rerun adds nothing";
        }
    }
}

// SIGKILL during a live import, while the peer holds its answer to the third write of a plan
// (midway through the plans: the rerun writes the rest of them), and a rerun leave the peer's
// database equal to that of a second peer, started over a copy of the same database, after one
// uninterrupted import.
TEST_F(LiveToolTest, KilledImportConvergesOnItsRerun) {
    ::mkdir(Path("work").c_str(), 0700);
    // 6 centralized plans and the scenario's machine database: the kill falls after the writes
    // of the classes imported before the plans and before those imported after them. Each write
    // is a call to the peer: more plans would only make the three imports longer.
    constexpr size_t Plans = 6, KilledAtPlan = 3;
    RunChecksInChild([&] {
        std::vector<ExportObject> plans;
        for (size_t i = 0; i < Plans; ++i) {
            char id[40];
            std::snprintf(id, sizeof(id), "2A1C0000-0000-4000-8000-%012zu", i + 1);
            plans.push_back(std::move(ExportObject("Dovo::Dto::ProtectionPlan")
                                          .Guid(u".ID", id)
                                          .Key(u".ID")
                                          .U32(u".Origin", 2)
                                          .I64(u".DmlTimeStamp", int64_t(i + 1))));
        }
        std::string failure;
        EXPECT_TRUE(WriteExportObjects(Common::FromUtf8(Db("previous.db3")), plans, &failure)) << failure;
        EXPECT_TRUE(WriteExportObjects(Common::FromUtf8("sqlite-v1://" + Path("work/corvane_cms")),
                                       ScenarioCmsObjects(), &failure))
            << failure;
        Dml::Migration::CreateStore(Dml::ConnectionStringValue(Db("killed.db3")))
            ->GetDataStore()
            .Create(Dml::Migration::MakeFixedObject(Dml::Migration::CurrentGenerationClass).GetUnit());
    });
    Dir.Write("whole.db3", TestSupport::TempDir::Read(Path("killed.db3")));
    const std::string package = Path("p.db3");
    {
        PeerProgram previous(Serving(Db("previous.db3")));
        ASSERT_NE(previous.Port, 0);
        const Run run = RunTool({"export", previous.Host(), "user", LivePassword, package}, previous.Port);
        ASSERT_EQ(run.Child.ExitCode, 0) << run.Out << run.Child.Err;
    }

    // The import into the first peer, killed at its third write of a plan, then run again to
    // its end.
    const std::string log = Path("killed.log");
    const std::regex write("^[0-9]+ ObjectManager\\.(RegisterObject|UpdateObject|UnregisterObject) ");
    // The writes of the log, and those of them that write a plan (retyped by the import).
    struct Writes {
        size_t All = 0, OfPlans = 0;
    };
    auto writes = [&] {
        const std::string text = TestSupport::TempDir::Read(log);
        Writes count;
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = text.substr(at, end - at);
            if (std::regex_search(line, write)) {
                ++count.All;
                count.OfPlans += line.find("PlanFromKrvForUpgradeFromVornic11") != std::string::npos;
            }
        }
        return count;
    };
    // The same import into a second peer over a copy of the start, uninterrupted. Its log
    // numbers the reply the first peer holds: that of the third write of a plan, counted among
    // the view- and object-manager replies as the peer's faults count them.
    const std::string wholeLog = Path("whole.log");
    {
        PeerProgram whole(Serving(Db("whole.db3"), {"--log", wholeLog}));
        ASSERT_NE(whole.Port, 0);
        const Run run = RunTool({"import", package, whole.Host(), "user", LivePassword}, whole.Port);
        EXPECT_EQ(run.Child.ExitCode, 0) << run.Out << run.Child.Err;
    }
    size_t heldReply = 0;
    {
        const std::regex managed("^[0-9]+ (ViewManager|ObjectManager)\\.");
        const std::string text = TestSupport::TempDir::Read(wholeLog);
        size_t replies = 0, plans = 0;
        for (size_t at = 0, end; heldReply == 0 && (end = text.find('\n', at)) != std::string::npos;
             at = end + 1) {
            const std::string line = text.substr(at, end - at);
            if (!std::regex_search(line, managed))
                continue;
            ++replies;
            if (std::regex_search(line, write) &&
                line.find("PlanFromKrvForUpgradeFromVornic11") != std::string::npos &&
                ++plans == KilledAtPlan)
                heldReply = replies;
        }
        ASSERT_NE(heldReply, 0u) << text;
    }

    Writes atKill;
    {
        // The peer holds the reply of the third write of a plan: the import waits for it until
        // its kill, however busy the machine.
        PeerProgram killed(Serving(Db("killed.db3"),
                                   {"--log", log, "--stall-at-reply", std::to_string(heldReply)}));
        ASSERT_NE(killed.Port, 0);
        {
            std::vector<std::string> argv = {"env", "-C", Path("work")};
            for (const auto& [name, value] : PrepareTool(killed.Port))
                argv.push_back(name + "=" + value);
            for (const std::string& argument :
                 {std::string(MERROWICK_TOOL_PATH), std::string("import"), package, killed.Host(),
                  std::string("user"), std::string(LivePassword)})
                argv.push_back(argument);
            // env executes the tool in its own process: the signal reaches the tool itself.
            const auto tool = TestSupport::RunningChild::Start("/usr/bin/env", argv);
            ASSERT_TRUE(tool);
            // Polls the log until the third write of a plan, or until the tool ends by itself
            // (left unreaped for Wait, which also drains the output pipe: the import's few lines
            // fit in it).
            siginfo_t ended{};
            while (writes().OfPlans < KilledAtPlan &&
                   ::waitid(P_PID, id_t(tool->Pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   ended.si_pid == 0)
                ::usleep(1000);
            ASSERT_GE(writes().OfPlans, KilledAtPlan) << TestSupport::TempDir::Read(log);
            tool->Kill(SIGKILL);
            const TestSupport::ChildResult result = tool->Wait();
            EXPECT_FALSE(result.Exited) << "the import ended before its kill";
            EXPECT_EQ(result.Signal, SIGKILL);
            atKill = writes();
        }
        ASSERT_TRUE(killed.Child->Write("clear-faults\n"));
        EXPECT_EQ(killed.Child->ReadLine().value_or(""), "done clear-faults");
        const Run rerun = RunTool({"import", package, killed.Host(), "user", LivePassword}, killed.Port);
        EXPECT_EQ(rerun.Child.ExitCode, 0) << rerun.Out << rerun.Child.Err;
        // The kill fell midway: plans and the classes after them were left for the rerun.
        const Writes done = writes();
        EXPECT_LT(atKill.OfPlans, Plans) << TestSupport::TempDir::Read(log);
        EXPECT_GT(done.OfPlans, atKill.OfPlans) << TestSupport::TempDir::Read(log);
        EXPECT_GT(done.All - done.OfPlans, atKill.All - atKill.OfPlans)
            << TestSupport::TempDir::Read(log);
    }
    EXPECT_TRUE(SameDump(Kit({"dump", Db("killed.db3")}), Kit({"dump", Db("whole.db3")})));
}

// The objects of a dump (blocks separated by an empty line) without the one holding the text.
std::string DumpWithout(const std::string& dump, const std::string& text) {
    std::string kept;
    for (size_t at = 0; at < dump.size();) {
        size_t end = dump.find("\n\n", at);
        end = end == std::string::npos ? dump.size() : end + 2;
        const std::string block = dump.substr(at, end - at);
        if (block.find(text) == std::string::npos)
            kept += block;
        at = end;
    }
    return kept;
}

// Faults of the peer during live copies: three one-time reply faults are recovered by the
// engine's retries (full target, status 0, each a WARNING line that says what failed in words,
// no ERROR line; the chains are in the verbose log); an object the client cannot
// read is skipped alone (status 3); the peer ending mid-copy ends the run with error lines and a
// failing status.
TEST_F(LiveToolTest, FaultsOfThePeer) {
    // The client's reply reader reports a damaged reply as an assertion before it fails the call.
    TestSupport::ExpectAssertions();
    // Every fault makes the engine read the objects one at a time: a smaller database.
    Kit({"generate", Db("source.db3"), "12", "11"});
    const std::string source = Kit({"dump", Db("source.db3")});
    // One object's key property, as the peer's one-line text of the object shows it.
    const size_t id = source.find("   ID (Common::Guid) = ");
    ASSERT_NE(id, std::string::npos);
    const std::string chosen = source.substr(id + 3, 20 + 36);
    // The source as the peers serve it: the first peer adds the service's own objects once
    // (created where absent), so one dump after it stands for every row.
    std::string served;
    const auto servedSource = [&]() -> const std::string& {
        if (served.empty())
            served = Kit({"dump", Db("source.db3")});
        return served;
    };
    struct Row {
        const char* Name;
        std::vector<std::string> Faults;
        std::function<void(const Run&, const std::string& target)> Check;
    };
    const std::vector<Row> rows = {
        {"three one-time faults",
         // The first batch, then two of the one-object reads that follow it.
         {"--end-stream-at-reply", "2", "--cut-reply", "5", "--fail-in-result-at-reply", "7"},
         [&](const Run& run, const std::string& target) {
             EXPECT_EQ(run.Child.ExitCode, 0) << run.Out;
             EXPECT_EQ(run.Out.find("[T] ERROR: "), std::string::npos) << run.Out;
             EXPECT_NE(run.Out.find("[T] WARNING: Reading a batch of objects failed ("),
                       std::string::npos)
                 << run.Out;
             // Every code the console shows has its words.
             EXPECT_FALSE(std::regex_search(run.Out, std::regex("[Ee]rror 0x[0-9a-f]+(\n|$)")))
                 << run.Out;
             EXPECT_NE(run.Log.find("Failed to read objects by pattern"), std::string::npos);
             EXPECT_TRUE(SameDump(Kit({"dump", target}), servedSource()));
         }},
        {"an unreadable object",
         {"--unreadable-object", chosen},
         [&](const Run& run, const std::string& target) {
             EXPECT_EQ(run.Child.ExitCode, 3) << run.Out;
             // The failed reads are warnings; the object that stays unreadable is the error.
             const size_t skipping = run.Out.find("[T] INFO: Skipping object...\n");
             ASSERT_NE(skipping, std::string::npos) << run.Out;
             EXPECT_EQ(run.Out.find("[T] ERROR: "), run.Out.find("[T] ERROR: ", skipping))
                 << run.Out;
             EXPECT_NE(run.Out.find("[T] ERROR: ", skipping), std::string::npos) << run.Out;
             const std::string& all = servedSource();
             const std::string rest = DumpWithout(all, chosen);
             EXPECT_LT(rest.size(), all.size()) << "the chosen object is in the source";
             EXPECT_TRUE(SameDump(Kit({"dump", target}), rest));
         }},
        {"the peer ending after its third reply",
         {"--exit-after-reply", "3"},
         [&](const Run& run, const std::string&) {
             EXPECT_TRUE(run.Child.Exited);
             EXPECT_TRUE(run.Child.ExitCode == 3 || run.Child.ExitCode == 1)
                 << run.Child.ExitCode << run.Out << run.Child.Err;
             EXPECT_NE((run.Out + run.Child.Err).find("ERROR"), std::string::npos) << run.Out;
         }},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string target = Db("t" + std::to_string(++n) + ".db3");
        Run run;
        {
            PeerProgram peer(Serving(Db("source.db3"), row.Faults));
            ASSERT_NE(peer.Port, 0);
            run = RunTool({"copy", peer.Host(), "user", LivePassword, "KRV", target}, peer.Port);
        }
        row.Check(run, target);
        ExpectNoPassword({&run.Child.Out, &run.Child.Err, &run.Log});
    }
}

class LivePostgresTest : public TestSupport::PostgresTest, protected CopyToolRunner {};

// A live copy into PostgreSQL through a one-core "config://" file: the database holds the peer's
// objects, class by class.
TEST_F(LivePostgresTest, LiveCopyIntoPostgresThroughAConfigFile) {
    const std::string password = "pg-Secret#9";
    const std::string role = CreatePasswordRole("mw_live", password);
    Psql("ALTER ROLE " + role + " SUPERUSER");
    const std::string source = Sqlite("source.db3");
    Kit({"generate", source, "40", "5"});
    Dir.Write("cores.config",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml><core protocol=\"postgresql\" "
              "db_path=\"\" db_name=\"" + Database() +
                  "\"><parameter name=\"host\">127.0.0.1</parameter><parameter name=\"port\">" +
                  Port() + "</parameter><parameter name=\"user\">" + role +
                  "</parameter><parameter name=\"password\">" + password +
                  "</parameter></core></dml>\n");
    ToolRun run;
    {
        PeerProgram peer(Serving(source));
        ASSERT_NE(peer.Port, 0);
        run = Copy({peer.Host(), "user", LivePassword, "KRV", "config://" + Dir.File("cores.config")});
    }
    EXPECT_EQ(run.Child.ExitCode, 0) << run.Child.Out << run.Child.Err;
    EXPECT_EQ(run.Child.Err, "");
    // Class by class, the source counted by sqlite3 (a process of a few milliseconds where a
    // test kit's costs a second under the sanitizers).
    for (const char* className : TestKit::GeneratedClasses) {
        SCOPED_TRACE(className);
        const std::string count = TestSupport::RunCommand(
            "sqlite3 '" + Dir.File("source.db3") +
            "' \"SELECT count(DISTINCT Subject) FROM HumanTuple WHERE Predicate = '^Is' AND "
            "Value = '" + std::string(className) + "'\" 2>&1");
        EXPECT_NE(count, "0\n");
        EXPECT_EQ(Psql("SELECT count(DISTINCT t.subject) FROM NormTuple t JOIN Predicate p ON p.id = "
                       "t.predicate WHERE p.value = '^Is' AND t.value = '" +
                       std::string(className) + "'"),
                  count);
    }
    ExpectNoPassword({&run.Child.Out, &run.Child.Err, &run.Log});
    for (const std::string* text : {&run.Child.Out, &run.Child.Err, &run.Log})
        EXPECT_EQ(text->find(password), std::string::npos);
}

}  // namespace
}  // namespace LiveToolTest
