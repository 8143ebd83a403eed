// The remote post office and object registry against the loopback peer's DML layer, which answers
// from a real object server over an SQLite file: in process through the fake access point, and
// as the peer program on loopback, reached the way the tool reaches a live service. The peer's
// call log shows what the client sent.
#include "remote_client_util.h"

#include "common/string.h"
#include "connectivity/packet_processor.h"
#include "dml/dispatch/scoped_core_dispatcher.h"
#include "dml/remote/remoting.h"
#include "ipc/binding/access/access_point_reconnect.h"
#include "por/utilities/unit_printer.h"
#include "security/security_client.h"
#include "support/assertion_guard.h"
#include "support/loopback_peer/dml_layer.h"
#include "support/loopback_peer/peer_process.h"
#include "support/loopback_peer/peer_program.h"
#include "support/temp_dir.h"

#include <fstream>
#include <sstream>

namespace RemoteClientTest {
namespace {

using namespace PorTest;

// A stored object of the peer's database: a primary key and a name.
UnitPtr StoredObject(uint32_t seed, const char16_t* name) {
    return Share(Comp("ObjectID", WithTrait(Guid(0x5EED0000 + seed), "PrimaryKey", Nil()), "Name",
                      Str(name)));
}

Dml::ViewSpec Named(UnitPtr options = nullptr) {
    return Dml::ViewSpec{Share(Comp("Name", Nil())), std::move(options)};
}

Common::Error Await(const std::function<std::shared_ptr<Async::Job>(Async::ActionHandler&)>& start) {
    OnceHandler handler;
    std::shared_ptr<Async::Job> job = start(handler);
    const Common::Error result = handler.Wait();
    job.reset();
    EXPECT_EQ(handler.Count(), 1u);
    return result;
}

// Keeps the "Name" of each object it gets.
struct NamesReader final : Dml::ReportReader {
    using Dml::ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        std::lock_guard<std::mutex> held(Lock);
        Seen.push_back(Common::ToUtf8(Por::Util::GetValue<Common::String>(
            Por::ConstUnit(object).GetProperty(Por::Title("Name")))));
    }
    std::mutex Lock;
    std::vector<std::string> Seen;
};

// Reports the objects the view selects; the result, and the names sorted.
Common::Error ReportInto(Dml::PostOffice& office, const Dml::ViewSpec& spec,
                         std::vector<std::string>& names) {
    auto reader = std::make_shared<NamesReader>();
    const Common::Error result = Await([&](Async::ActionHandler& handler) {
        return office.Report(DmlTest::TestEntryPoint(), spec, reader, handler);
    });
    names = reader->Seen;
    std::sort(names.begin(), names.end());
    return result;
}

// The names of the objects a report gives, which must succeed.
std::vector<std::string> ReportNames(Dml::PostOffice& office, Dml::ViewSpec spec = Named()) {
    std::vector<std::string> names;
    const Common::Error result = ReportInto(office, spec, names);
    EXPECT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    return names;
}

// The outcome of a report of every named object: the names it gave, or "error <code>".
std::string ReportOutcome(Dml::PostOffice& office) {
    std::vector<std::string> names;
    const Common::Error result = ReportInto(office, Named(), names);
    if (!result.IsSuccess()) {
        std::ostringstream text;
        text << "error " << std::hex << result.GetCode();
        return text.str();
    }
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

// An SQLite database holding objects "one", "two" and "three".
struct PeerDatabase {
    PeerDatabase() {
        auto scoped = Dml::CreateScopedCoreDispatcher(Common::FromUtf8(Connection), Factory());
        auto registry = scoped->GetDispatcher().GetObjectRegistry();
        const char16_t* const names[] = {u"one", u"two", u"three"};
        for (uint32_t seed = 1; seed <= 3; ++seed) {
            const UnitPtr object = StoredObject(seed, names[seed - 1]);
            EXPECT_TRUE(Await([&](Async::ActionHandler& handler) {
                            return registry->Register(*object, handler);
                        }).IsSuccess());
        }
    }
    // The names stored now, read through a dispatcher of the test's own.
    std::vector<std::string> StoredNames() const {
        auto scoped = Dml::CreateScopedCoreDispatcher(Common::FromUtf8(Connection), Factory());
        auto office = scoped->GetDispatcher().GetPostOffice();
        return ReportNames(*office);
    }
    TestSupport::TempDir Dir;
    const std::string Connection = "sqlite-v2://" + Dir.File("peer.db3");
};

// The log line's text after its number.
std::string WithoutNumber(const std::string& line) { return line.substr(line.find(' ') + 1); }

std::string Text(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::DescribeUnit(unit));
}

TEST(DmlPeerTest, ReportsAndWritesReachThePeersDatabase) {
    PeerDatabase database;
    LoopbackPeer::ServiceLayer service;
    LoopbackPeer::DmlLayerOptions options;
    options.ConnectionString = database.Connection;
    auto layer = std::make_unique<LoopbackPeer::DmlLayer>(service, options);
    auto accessPoint = std::make_shared<FakeAccessPoint>(service);
    accessPoint->SetReplyHook(layer->FakeReplyHook());
    auto office = Dml::Client::CreateRemoteViewProvider(accessPoint);
    auto registry = Dml::Client::CreateRemoteObjectRegistry(accessPoint, &DefaultFactory());

    // A report without options asks for exactly the default limit from the caller's place; a
    // limit of the caller's stays, and the caller's options do not change.
    EXPECT_EQ(ReportNames(*office), (std::vector<std::string>{"one", "three", "two"}));
    const UnitPtr limited = Share(Comp("LimitOptions", U32(1000)));
    const std::string before = Dump(*limited);
    EXPECT_EQ(ReportNames(*office, Named(limited)).size(), 3u);
    EXPECT_EQ(Dump(*limited), before);
    const auto entry = [] {
        return Comp("ID", Factory().CreateUInt64(0), "File",
                    Str(u"tests/dml/api/store_test_util.h"), "Line", U32(42));
    };
    const std::string pattern = Text(*Comp("Name", Nil()));

    // Writes of every kind change the peer's database.
    const UnitPtr fourth = StoredObject(4, u"four");
    const UnitPtr key = Share(WithTrait(Guid(0x5EED0001), "PrimaryKey", Nil()));
    const UnitPtr patch = Share(Por::MakePackedDiff(*StoredObject(1, u"one"),
                                                    *StoredObject(1, u"uno"), DefaultFactory()));
    EXPECT_TRUE(Await([&](auto& h) { return registry->Register(*fourth, h); }).IsSuccess());
    EXPECT_TRUE(Await([&](auto& h) { return registry->Update(*key, *patch, h); }).IsSuccess());
    const UnitPtr second = Share(WithTrait(Guid(0x5EED0002), "PrimaryKey", Nil()));
    EXPECT_TRUE(Await([&](auto& h) { return registry->Unregister(*second, h); }).IsSuccess());
    EXPECT_EQ(ReportNames(*office), (std::vector<std::string>{"four", "three", "uno"}));

    const std::vector<std::string> log = layer->LogLines();
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[0], "1 ViewManager.OpenStaticView Pattern=" + pattern + " Options=" +
                          Text(*Comp("LimitOptions", U32(2000), "EntryPoint", entry())) +
                          " -> ok");
    EXPECT_EQ(WithoutNumber(log[1]),
              "ViewManager.OpenStaticView Pattern=" + pattern + " Options=" +
                  Text(*Comp("LimitOptions", U32(1000), "EntryPoint", entry())) + " -> ok");
    EXPECT_EQ(WithoutNumber(log[2]), "ObjectManager.RegisterObject object=" + Text(*fourth) + " -> ok");
    EXPECT_EQ(WithoutNumber(log[3]), "ObjectManager.UpdateObject objectId=" + Text(*key) +
                                         " patch=" + Text(*patch) + " -> ok");
    EXPECT_EQ(WithoutNumber(log[4]),
              "ObjectManager.UnregisterObject objectId=" + Text(*second) + " -> ok");

    // The peer's database holds the writes once the peer has let it go.
    layer.reset();
    EXPECT_EQ(database.StoredNames(), (std::vector<std::string>{"four", "three", "uno"}));
}

// Each fault the layer plays on a reply, seen by the client through the fake access point over
// three reports of the same objects, and named in the log line of the reply it spoiled.
TEST(DmlPeerTest, EachReplyFaultSpoilsItsReplyAlone) {
    using Options = LoopbackPeer::DmlLayerOptions;
    const std::string all = "one three two";
    struct Case {
        const char* Name;
        std::function<void(Options&)> Set;
        std::vector<std::string> Outcomes;  // of the three reports
        const char* Fault;                  // in the log line of each spoiled reply
    };
    const Case cases[] = {
        {"the second reply cut short", [](Options& o) { o.CutReply = 2; },
         {all, "error 3b0001", all}, "(fault: cut short)"},
        {"the second reply failing only in its result",
         [](Options& o) { o.FailInResultAtReply = 2; }, {all, "error fcfe04", all},
         "(fault: failed in result)"},
        {"an object whose property cannot be read", [](Options& o) { o.UnreadableObject = "two"; },
         {"error fa0021", "error fa0021", "error fa0021"}, ""},
        {"an object sent empty", [](Options& o) { o.EmptyObject = "two"; },
         {"one three", "one three", "one three"}, ""},
    };
    PeerDatabase database;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        LoopbackPeer::ServiceLayer service;
        Options options;
        options.ConnectionString = database.Connection;
        c.Set(options);
        auto layer = std::make_unique<LoopbackPeer::DmlLayer>(service, options);
        auto accessPoint = std::make_shared<FakeAccessPoint>(service);
        accessPoint->SetReplyHook(layer->FakeReplyHook());
        auto office = Dml::Client::CreateRemoteViewProvider(accessPoint);
        std::vector<std::string> outcomes;
        for (int i = 0; i < 3; ++i)
            outcomes.push_back(ReportOutcome(*office));
        EXPECT_EQ(outcomes, c.Outcomes);
        const std::vector<std::string> log = layer->LogLines();
        ASSERT_EQ(log.size(), 3u);
        for (size_t i = 0; i < log.size(); ++i)
            EXPECT_EQ(log[i].find(" (fault:") != std::string::npos,
                      *c.Fault && c.Outcomes[i] != all)
                << log[i];
        if (*c.Fault) {
            EXPECT_NE(log[1].find(c.Fault), std::string::npos) << log[1];
        }
    }
    // The database did not change.
    EXPECT_EQ(database.StoredNames(), (std::vector<std::string>{"one", "three", "two"}));
}

// ---- the peer program --------------------------------------------------------------------------

// The peer program with these options.
struct PeerProcess : LoopbackPeer::PeerProcess {
    explicit PeerProcess(std::vector<std::string> options)
        : LoopbackPeer::PeerProcess(MERROWICK_LOOPBACK_PEER_PATH, std::move(options)) {}
};

// As the tool runs: security started, packet connections registering with the holder.
class DmlPeerProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const Common::Error started = Security::Initialize(COMMON_LINE_TAG);
        ASSERT_TRUE(started.IsSuccess() || started.GetCode() == 0x26A0003u);
        Connectivity::InstallPacketProcessorHolder();
    }
    void TearDown() override { Connectivity::RemovePacketProcessorHolder(); }

    static std::shared_ptr<Binding::AccessPoint> Connect(uint16_t port, const char16_t* user,
                                                         const char16_t* password) {
        Binding::ConnectionTarget target;
        target.Host = "127.0.0.1:" + std::to_string(port);
        target.UserName = user;
        target.Password = password;
        std::unique_ptr<Binding::AccessPoint> accessPoint;
        const Common::Error error = Binding::CreateReconnectingAccessPoint(
            33, target, accessPoint, nullptr, Common::Guid{});
        EXPECT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
        return std::shared_ptr<Binding::AccessPoint>(std::move(accessPoint));
    }

    static std::vector<std::string> ReadLines(const std::string& file) {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
};

TEST_F(DmlPeerProgramTest, ServesTheDatabaseToAnyCredentialsAndLogsEveryCall) {
    PeerDatabase database;
    const std::string log = database.Dir.File("calls.log");
    PeerProcess peer({"--db", database.Connection, "--log", log, "--user", "operator",
                      "--password", "secret", "--any-credentials"});
    ASSERT_NE(peer.Port, 0);
    {
        std::shared_ptr<Binding::AccessPoint> accessPoint = Connect(peer.Port, u"someone", u"else");
        ASSERT_TRUE(accessPoint);
        auto office = Dml::Client::CreateRemoteViewProvider(accessPoint);
        auto registry = Dml::Client::CreateRemoteObjectRegistry(accessPoint, &DefaultFactory());
        EXPECT_EQ(ReportNames(*office), (std::vector<std::string>{"one", "three", "two"}));
        const UnitPtr fourth = StoredObject(4, u"four");
        EXPECT_TRUE(Await([&](auto& h) { return registry->Register(*fourth, h); }).IsSuccess());
    }
    const TestSupport::ChildResult ended = peer.Finish();
    EXPECT_TRUE(ended.Exited && ended.ExitCode == 0);
    EXPECT_EQ(database.StoredNames(), (std::vector<std::string>{"four", "one", "three", "two"}));

    // Every call has its line, numbered in order; the connection's own calls come first.
    const std::vector<std::string> lines = ReadLines(log);
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), std::to_string(i + 1));
    EXPECT_EQ(WithoutNumber(lines[0]).rfind("ServiceManager.", 0), 0u) << lines[0];
    EXPECT_EQ(WithoutNumber(lines[lines.size() - 2]).rfind("ViewManager.OpenStaticView Pattern=", 0),
              0u);
    EXPECT_EQ(WithoutNumber(lines.back()),
              "ObjectManager.RegisterObject object=" + Text(*StoredObject(4, u"four")) + " -> ok");
}

// The faults only the program plays: a reply's stream (a plain stream or a session's channel)
// ending halfway through it, once, and the program ending by itself after a reply. The option
// table refuses a fault without a database and a reply number 0.
TEST_F(DmlPeerProgramTest, AStreamEndsOrTheProgramEndsAtTheChosenReply) {
    struct Case {
        const char* Name;
        std::vector<std::string> Options;
        bool ExitsByItself;
    };
    const Case cases[] = {
        {"a stream", {"--end-stream-at-reply", "2"}, false},
        {"a session's channel", {"--kind", "1", "--tls", "off", "--end-stream-at-reply", "2"},
         false},
        {"the program's end", {"--exit-after-reply", "2"}, true},
    };
    PeerDatabase database;
    const std::string all = "one three two";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> options = {"--db", database.Connection};
        options.insert(options.end(), c.Options.begin(), c.Options.end());
        PeerProcess peer(options);
        ASSERT_NE(peer.Port, 0);
        std::vector<std::string> outcomes;
        {
            std::shared_ptr<Binding::AccessPoint> accessPoint = Connect(peer.Port, u"", u"");
            ASSERT_TRUE(accessPoint);
            auto office = Dml::Client::CreateRemoteViewProvider(accessPoint);
            for (int i = 0; i < 3; ++i)
                outcomes.push_back(ReportOutcome(*office));
        }
        EXPECT_EQ(outcomes[0], all);
        if (c.ExitsByItself) {
            // The second reply may or may not have reached the client before the end.
            EXPECT_NE(outcomes[2], all);
            const TestSupport::ChildResult ended = peer.WaitForEnd();
            EXPECT_TRUE(ended.Exited && ended.ExitCode == 0);
        } else {
            EXPECT_NE(outcomes[1], all);
            EXPECT_EQ(outcomes[2], all);
            const TestSupport::ChildResult ended = peer.Finish();
            EXPECT_TRUE(ended.Exited && ended.ExitCode == 0);
        }
    }

    LoopbackPeer::PeerProgramOptions parsed;
    std::string error;
    EXPECT_FALSE(LoopbackPeer::ParsePeerOptions({"--cut-reply", "1"}, parsed, error));
    EXPECT_EQ(error, "the call log and the reply faults need --db");
    EXPECT_FALSE(LoopbackPeer::ParsePeerOptions({"--db", "x", "--cut-reply", "0"}, parsed, error));
}

}  // namespace
}  // namespace RemoteClientTest
