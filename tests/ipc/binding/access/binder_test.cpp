// The binder, the service browser and the local service browser against the loopback peer's
// browse layer and the real computer browser; IPC client start-up and shut-down in child
// processes (shutting the binders down lasts for the process); random hosts in a network
// namespace.
#include "ipc/binding/access/binder.h"
#include "ipc/binding/access/local_service_browser.h"
#include "ipc/binding/access/service_browser.h"

#include "ipc/binding/access/access_point_test_util.h"
#include "common/thread_pool.h"
#include "connectivity/packet_processor.h"
#include "ipc/binding/access/connect_utils.h"
#include "network/discovery/computer_browser.h"
#include "support/child_process.h"
#include "support/loopback_peer/browse_layer.h"
#include "support/loopback_peer/connect_layer.h"
#include "support/loopback_peer/session_layer.h"
#include "network/session/dead_session_aborter.h"

#include <gtest/gtest.h>

#include <dirent.h>
// g++ names AddressSanitizer by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZER_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test needs an #if of its own: a preprocessor without __has_feature could not parse
// it inside the #elif condition.
#define ADDRESS_SANITIZER_BUILD 1
#endif
#endif
#if defined(ADDRESS_SANITIZER_BUILD)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace BinderTests {
namespace {

// Gives 0 when the error carries no record, so checks against 33 also prove that a record is
// attached.
uint64_t ServiceIdOf(const Common::Error& error) {
    const Common::ErrorInfo* record = error.GetInfo();
    return record ? record->Ops->GetNumberParameter(record, "ServiceID") : 0;
}

// The cast to a reference throws std::bad_cast for another browser type, which fails the test at
// once. The pointer must not be null.
Binding::ServiceBrowserImpl& Impl(std::unique_ptr<Binding::ServiceBrowser>& browser) {
    return dynamic_cast<Binding::ServiceBrowserImpl&>(*browser);
}

// The binder is a temporary that is gone before the caller uses the browser, so the checks also
// show that a browser outlives its binder. A failed bind is recorded but does not stop the test,
// and the result may then be null.
std::unique_ptr<Binding::ServiceBrowser> Bound(const std::string& host, uint32_t port = 0) {
    Binding::ConnectionTarget target;
    target.Host = host;
    target.Port = port;
    std::unique_ptr<Binding::ServiceBrowser> browser;
    const Common::Error error = Binding::NewBinder()->Bind(target, browser);
    EXPECT_TRUE(error.IsSuccess()) << host << ": " << error.GetCode();
    return browser;
}

// Each entry of the directory is one thread of this process, the caller included; names starting
// with a dot are the directory links and add nothing. Gives 0 if the directory cannot be opened.
size_t CountOwnThreads() {
    size_t count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks))
            count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Each row is a check of its own, run in table order. An ASSERT inside a row returns from that
// row's lambda alone, so the later rows still run.
TEST(BinderTest, BrowsersAndBinder) {
    AccessPointTest::PacketHolder holder;
    struct Row {
        const char* Name;
        std::function<void()> Check;
    };
    const std::vector<Row> rows = {
        {"blanks around a host are dropped",
         [] {
             auto browser = Bound(" \t mwhost.invalid  ");
             EXPECT_EQ(Impl(browser).GetHost(), "mwhost.invalid");
             EXPECT_EQ(Impl(browser).GetHostText(), u"mwhost.invalid");
         }},
        {"a host naming this machine becomes localhost on the first operation",
         [] {
             auto browser = Bound("127.0.0.1:9");
             EXPECT_EQ(Impl(browser).GetHost(), "127.0.0.1");
             EXPECT_EQ(Impl(browser).GetHostText(), u"127.0.0.1:9");
             std::unique_ptr<Binding::AccessPoint> accessPoint;
             // The result is ignored on purpose: the call is there to be the first operation,
             // which rewrites the host. The host text keeps what the caller typed, port included.
             browser->ConnectService(0, nullptr, accessPoint, Common::Guid{});
             EXPECT_EQ(Impl(browser).GetHost(), "localhost");
             EXPECT_EQ(Impl(browser).GetHostText(), u"127.0.0.1:9");
         }},
        {"a protocol word fails to connect with its lower-case word as the message",
         [] {
             // Bind accepts the word and strips it from the host, leaving "srv"; the refusal comes
             // with the connect, which also names the service asked for.
             auto browser = Bound("Proto://srv");
             std::unique_ptr<Binding::AccessPoint> accessPoint;
             const Common::Error error =
                 browser->ConnectService(33, nullptr, accessPoint, Common::Guid{});
             EXPECT_EQ(error.GetCode(), 0x00AD0028u);
             EXPECT_EQ(error.GetMessage(), u"proto");
             EXPECT_EQ(ServiceIdOf(error), 33u);
             EXPECT_FALSE(accessPoint);
             EXPECT_EQ(Impl(browser).GetHost(), "srv");
         }},
        {"a computer offering all nine services lists them in table order",
         [] {
             LoopbackPeer::BrowsePeerOptions options;
             // The order given here is falling and leaves out 33, while the expected list starts
             // with 33 and has 35 before 34. The result therefore follows neither the peer's order
             // nor the numbers.
             options.OtherServices = {49, 46, 45, 43, 42, 39, 35, 34};
             LoopbackPeer::BrowsePeer peer(options);
             auto browser = Bound("127.0.0.1", peer.TcpPort());
             // The 7 put in beforehand must be gone afterwards, which shows that the list is
             // replaced and not appended to.
             std::vector<uint16_t> services = {7};
             const Common::Error error = browser->GetServicesList(services);
             ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
             EXPECT_EQ(services,
                       (std::vector<uint16_t>{33, 35, 34, 39, 42, 43, 45, 46, 49}));
             LoopbackPeer::BrowsePeer only({});
             auto other = Bound("127.0.0.1", only.TcpPort());
             EXPECT_TRUE(other->GetServicesList(services).IsSuccess());
             EXPECT_EQ(services, std::vector<uint16_t>{33});
         }},
        {"a decimal port after the first colon is split off; other hosts stay whole",
         [] {
             struct Split {
                 const char* Host;
                 const char* BoundHost;
                 uint32_t Port;
             };
             // The target's own port is 5, so the expected port tells which source won:
             // "name:9877" gives 9877, while "name:ab" and "name:0" have no usable port after the
             // colon and keep 5. The first colon of "fe80::1" is followed by another colon, so the
             // address stays whole; an IPv6 address needs brackets to carry a port. The brackets
             // come off unless other text follows them, as in "[::1]x".
             for (const Split& split : {Split{"name:9877", "name", 9877},
                                        Split{"name:", "name:", 5},
                                        Split{":", ":", 5},
                                        Split{"name:ab", "name:ab", 5},
                                        Split{"name:0", "name:0", 5},
                                        Split{"fe80::1", "fe80::1", 5},
                                        Split{"[::1]:9877", "::1", 9877},
                                        Split{"[::1]", "::1", 5},
                                        Split{"[::1]x", "[::1]x", 5}}) {
                 auto browser = Bound(split.Host, 5);
                 EXPECT_EQ(Impl(browser).GetHost(), split.BoundHost) << split.Host;
                 EXPECT_EQ(Impl(browser).GetPort(), split.Port) << split.Host;
             }
         }},
        {"a port above 65535 is refused, never cut to the 16 bits of another port",
         [] {
             Binding::ConnectionTarget target;
             // Cut to 16 bits, 112847 would become 112847 - 65536 = 47311, a valid port of some
             // other program. Bind must refuse it and leave the browser pointer empty.
             target.Host = "127.0.0.1:112847";
             std::unique_ptr<Binding::ServiceBrowser> browser;
             const Common::Error error = Binding::NewBinder()->Bind(target, browser);
             EXPECT_EQ(error.GetCode(), 0x00AD0022u);
             EXPECT_EQ(error.GetSubError().GetCode(), 0x00AD0011u);
             EXPECT_FALSE(browser);
             // 65536 is the first value out of range and would be cut to 0.
             target.Host = "[::1]:65536";
             EXPECT_EQ(Binding::NewBinder()->Bind(target, browser).GetCode(), 0x00AD0022u);
             // A port that comes as a number and not in the host text passes Bind; the connect
             // refuses it, and the code that was the sub-error above is now the error itself.
             auto wide = Bound("127.0.0.1", 112847);
             std::unique_ptr<Binding::AccessPoint> accessPoint;
             const Common::Error connect =
                 wide->ConnectService(33, nullptr, accessPoint, Common::Guid{});
             EXPECT_EQ(connect.GetCode(), 0x00AD0011u);
             EXPECT_EQ(ServiceIdOf(connect), 33u);
             EXPECT_FALSE(accessPoint);
         }},
        {"sessionless targets share the process's computer browser",
         [] {
             // Holding the first pointer keeps that browser alive, so the equality below cannot
             // come from a new object at a reused address.
             std::shared_ptr<ComputerBrowser> first = Binding::StartComputerBrowser();
             EXPECT_EQ(Binding::StartComputerBrowser(), first);
             EXPECT_EQ(&Binding::GetBrowserConfig(), &Binding::GetBrowserConfig());
             EXPECT_TRUE(Binding::GetBrowserConfig().MulticastGroups.empty());
         }},
        {"an unknown service and a host that does not resolve fail unchanged",
         [] {
             auto browser = Bound("127.0.0.1");
             std::unique_ptr<Binding::AccessPoint> accessPoint;
             EXPECT_EQ(browser->ConnectService(187, nullptr, accessPoint, Common::Guid{})
                           .GetCode(),
                       0xAF0002u);
             // The same unresolved host gives a different code for each operation: connecting,
             // listing the services and asking for the name.
             auto nowhere = Bound("mw-no-such-host.invalid");
             const Common::Error error =
                 nowhere->ConnectService(33, nullptr, accessPoint, Common::Guid{});
             EXPECT_EQ(error.GetCode(), 0x00AD0011u);
             EXPECT_EQ(ServiceIdOf(error), 33u);
             std::vector<uint16_t> services;
             EXPECT_EQ(nowhere->GetServicesList(services).GetCode(), 0x00AD0002u);
             Common::String name;
             EXPECT_EQ(nowhere->GetRemoteName(name).GetCode(), 0x00AD0018u);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        row.Check();
    }
}

// Time stands still until the test steps it; each step runs one pass of the checking thread.
class SteppedClock final : public Network::AborterClock {
public:
    // Read on the checking thread while Step changes the time on the test thread, hence the mutex.
    int64_t NowMs() override {
        std::lock_guard<std::mutex> held(Lock);
        return Now;
    }
    // Called by the checking thread between passes. Arriving here means that the pass before has
    // ended, which is what the count tells Step. The timeout is ignored, since time passes only
    // through Step.
    void Wait(Event& wake, uint32_t) override {
        {
            std::lock_guard<std::mutex> held(Lock);
            ++Waits;
            Changed.notify_all();
        }
        // Waits for either event: the caller's wake must still get through, or the thread could
        // not be woken without a step.
        Common::WaitForAnyEventHelper* helpers[] = {Common::CreateWaitForAnyEventHelper(wake),
                                                    Common::CreateWaitForAnyEventHelper(Tick)};
        Common::WaitForAnyEvent(helpers, 2, 0xFFFFFFFFu);
    }
    // Advances the time and waits (at most 10 s) until the pass it starts has ended.
    bool Step(int64_t ms) {
        std::unique_lock<std::mutex> held(Lock);
        Now += ms;
        // Read before Tick is set and with the mutex held, so the thread cannot count its next
        // arrival until wait_for lets go of the mutex. Read later, the count might already include
        // the pass being waited for, and Step would time out.
        const size_t waits = Waits;
        Tick.Set();
        return Changed.wait_for(held, std::chrono::seconds(10), [&] { return Waits > waits; });
    }

private:
    std::mutex Lock;
    std::condition_variable Changed;
    size_t Waits = 0;
    int64_t Now = 1000000;
    Event Tick{false, false};
};

// A target with a dead-session interval gets a computer browser of its own whose sessions are
// checked at that interval: the agent receives one keep-alive (type 7) per interval passed.
TEST(BinderTest, APrivateBrowserChecksSessionsAtTheInterval) {
    // Set by the maker below when a clock is asked for. The clock belongs to whoever receives it,
    // so this pointer is good only as long as that owner keeps it.
    SteppedClock* clock = nullptr;
    // Must be in place before Bind, which is when the clock gets made; the check for null after
    // Bind relies on that.
    Binding::Detail::SetDeadSessionClockMaker([&clock] {
        auto made = std::make_unique<SteppedClock>();
        clock = made.get();
        return made;
    });
    LoopbackPeer::ConnectPeerOptions connect;
    connect.KeepStreamAfterLogin = true;
    // The agent comes first because its port goes into the browse peer's announcement. The test
    // addresses the browse peer and is led from there to the agent.
    LoopbackPeer::ConnectPeer agent(connect);
    LoopbackPeer::BrowsePeerOptions announce;
    announce.SeparatorFirst = true;  // service 33 shares a session per computer
    announce.AnnouncedTcpPort = agent.Port();
    LoopbackPeer::BrowsePeer browse(announce);
    {
        Binding::ConnectionTarget target;
        target.Host = "127.0.0.1";
        target.Port = browse.TcpPort();
        target.DeadSessionInterval = 50;
        std::unique_ptr<Binding::ServiceBrowser> browser;
        ASSERT_TRUE(Binding::NewBinder()->Bind(target, browser).IsSuccess());
        ASSERT_NE(clock, nullptr);
        std::shared_ptr<ComputerBrowser> computers = Impl(browser).GetComputerBrowser();
        // The interval set on the target is what parts this browser from the one the whole process
        // shares.
        EXPECT_NE(computers, Binding::StartComputerBrowser());
        SocketAddress address;
        ASSERT_TRUE(Binding::GetPreferredAddress("127.0.0.1", 33, address).IsSuccess());
        // The address found for service 33 is given the browse peer's port, so that the identifier
        // asks the test's peer.
        address.SetPort(browse.TcpPort());
        std::unique_ptr<ComputerIdentifier> identifier = computers->GetIdentifierByAddress(address);
        ASSERT_TRUE(identifier);
        const ProtocolRequest request{33, 1, 2};
        uint16_t version = 0;
        std::unique_ptr<Network::StreamSocket> channel;
        ASSERT_TRUE(identifier->Connect(&request, version, nullptr, channel, nullptr).IsSuccess());
        ASSERT_TRUE(channel);
        // With an interval of 50, steps to 50, 100 and 150 each bring one keep-alive. The further
        // 20 makes 170, short of the next one at 200, so the total must stay at three.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(clock->Step(50));
        // Less than an interval: no keep-alive.
        ASSERT_TRUE(clock->Step(20));
    }
    // The maker writes to a local variable of this test, so it is taken out before later tests can
    // make a private browser through it.
    Binding::Detail::SetDeadSessionClockMaker({});
    // The block above has ended, so the channel and the private browser are destroyed before the
    // agent is asked for its records.
    const std::vector<LoopbackPeer::ConnectRecord> records = agent.Finish();
    // A single record means that the connect opened one connection to the agent, so the frames
    // counted below all belong to it.
    ASSERT_EQ(records.size(), 1u);
    const std::vector<uint8_t>& bytes = records[0].AfterNegotiation;
    size_t keepAlives = 0;
    for (const LoopbackPeer::ParsedFrame& frame :
         LoopbackPeer::ParseFrames(std::string(bytes.begin(), bytes.end())))
        keepAlives += frame.Type == 7;
    EXPECT_EQ(keepAlives, 3u);
}

// How long a child took from the moment it printed the time to its end.
std::chrono::steady_clock::duration ExitDuration(const TestSupport::ChildResult& result,
                                                 std::chrono::steady_clock::time_point ended) {
    // The child prints its steady clock and the parent subtracts that from its own reading; this
    // works because on Linux both processes read the same monotonic clock. With nanosecond ticks,
    // a printed 5000000000 and an end at 5020000000 give 20 ms.
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.ExitCode << result.Err;
    // An hour stands for a child that failed or printed nothing: it keeps stoll away from empty
    // text and, for the client's child, makes the final comparison fail too.
    if (!result.Exited || result.ExitCode != 0 || result.Out.empty())
        return std::chrono::hours(1);
    return ended - std::chrono::steady_clock::time_point(
                       std::chrono::steady_clock::duration(std::stoll(result.Out)));
}

// Prints the time, then exits with every static destructor (the sanitizer's leak check, which
// would run at exit, runs before).
[[noreturn]] void ExitTimed() {
#if defined(ADDRESS_SANITIZER_BUILD)
    __lsan_do_leak_check();
#endif
    std::printf("%lld\n", static_cast<long long>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    std::fflush(stdout);
    // std::exit runs the static destructors, which are part of what is being timed; _exit would
    // skip them and hide a destructor that waits for a thread.
    std::exit(0);
}

// Start-up makes the computer browser and shut-down ends it: the pool has as many routines out
// as before, no thread is left beyond the pool's idle workers, and nothing of the client holds
// the process's exit up (measured against the exit of a child that never started the client).
TEST(BinderTest, ClientStartAndShutdownLeaveNoThreads) {
    // Workers that earlier tests of this process parked would come into the children only as
    // memory, their threads' state unreachable there: they end here first.
    Common::DefaultThreadPool::Get().Clear();
    // The baseline goes through the same clearing and the same exit, so the difference between the
    // two times is due to the client. The return is not reached and only gives the lambda its int
    // result.
    const TestSupport::ChildResult baseline = TestSupport::RunInChild([] {
        Common::DefaultThreadPool::Get().Clear();
        ExitTimed();
        return 0;
    });
    // The clock is read as soon as the child has been collected, before the second child starts,
    // so that no other work counts as exit time.
    const auto baselineExit = ExitDuration(baseline, std::chrono::steady_clock::now());
    const TestSupport::ChildResult result = TestSupport::RunInChild([] {
        Common::DefaultThreadPool& pool = Common::DefaultThreadPool::Get();
        pool.Clear();
        // Both counts are taken after the pool was cleared; a worker parked earlier would
        // otherwise raise the thread count and be missing from the later one.
        const uint32_t active = pool.CountActiveThreads();
        const size_t threads = CountOwnThreads();
        // The child reports by exit code, a different one for each step: 2 start-up, 3 shut-down,
        // 4 routines still out, 5 threads left over.
        if (!Binding::InitializeClient().IsSuccess())
            return 2;
        if (!Binding::ShutdownClient().IsSuccess())
            return 3;
        // Checked without any waiting: the routines must be back by the time ShutdownClient
        // returns.
        if (pool.CountActiveThreads() != active)
            return 4;
        // Idle workers may remain parked; once they end, the thread count is as before.
        pool.Clear();
        // A thread that has ended may take a moment to leave the directory, so the count gets up
        // to 200 waits of 10 ms, about two seconds, to settle.
        for (int i = 0; i < 200 && CountOwnThreads() != threads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (CountOwnThreads() != threads)
            return 5;
        // Reached only when all checks have passed.
        ExitTimed();
        return 0;
    });
    const auto clientExit = ExitDuration(result, std::chrono::steady_clock::now());
    // The margin of one second absorbs scheduling noise: if the baseline exits in 30 ms, the
    // client's child must take less than 1.03 s.
    EXPECT_LT(clientExit, baselineExit + std::chrono::seconds(1));
}

// After shut-down every binder, also one made before, answers 0x00AD0025 and leaves the
// caller's pointer alone; the local service browser keeps its failed first binding.
TEST(BinderTest, ShutDownBindersAndTheLocalServiceBrowser) {
    const TestSupport::ChildResult result = TestSupport::RunInNetworkNamespace([] {
        if (!Binding::InitializeClient().IsSuccess())
            return 2;
        // Made while binding still works and kept past the shut-down, to be tried again beside one
        // made afterwards.
        std::unique_ptr<Binding::Binder> before = Binding::NewBinder();
        // The local browser names this machine without traffic; its listing finds no
        // computer here (no loopback), says so, and asks again the next time.
        std::unique_ptr<Binding::ServiceBrowser> local;
        if (!before->BindLocal(local).IsSuccess() || !local)
            return 3;
        Common::String name;
        if (!local->GetRemoteName(name).IsSuccess() || name != u"localhost")
            return 4;
        std::vector<uint16_t> services;
        // Both rounds must give the same error. Its sub-error is the code that listing the
        // services of an unresolved host gives in the table test.
        for (int i = 0; i < 2; ++i) {
            const Common::Error error = local->GetServicesList(services);
            if (error.GetCode() != 0x00AD001E ||
                error.GetMessage() != u"Failed to enumerate local services." ||
                error.GetSubError().GetCode() != 0x00AD0002)
                return 5;
        }
        if (!Binding::ShutdownClient().IsSuccess())
            return 6;
        // Shutting down is process-wide and is not undone, so it has to happen in a child and
        // after the last bind that should succeed.
        Binding::Shutdown();
        Binding::ConnectionTarget target;
        target.Host = "localhost";
        // Built directly, since a binder would refuse by now. The caller's pointer needs a real
        // object in it, so that the raw pointer can show that a refused Bind neither clears nor
        // replaces it.
        std::unique_ptr<Binding::ServiceBrowser> kept = std::make_unique<Binding::ServiceBrowserImpl>(
            Binding::StartComputerBrowser(), target);
        Binding::ServiceBrowser* const keptRaw = kept.get();
        std::unique_ptr<Binding::Binder> after = Binding::NewBinder();
        for (Binding::Binder* binder : {before.get(), after.get()}) {
            const Common::Error error = binder->Bind(target, kept);
            if (error.GetCode() != 0x00AD0025 ||
                error.GetMessage() != u"Binding infrastructure is shut down." ||
                kept.get() != keptRaw)
                return 7;
        }
        // A local browser made now cannot bind "localhost": the first listing keeps that.
        std::unique_ptr<Binding::ServiceBrowser> late;
        Binding::CreateLocalServiceBrowser(late);
        // This code differs from the one in the earlier loop: there the binding worked and the
        // listing failed, here the binding itself fails, with the shut-down code of Bind as the
        // sub-error. The list is set to 9 in each round to show that a failed listing leaves it
        // alone.
        for (int i = 0; i < 2; ++i) {
            services = {9};
            const Common::Error error = late->GetServicesList(services);
            if (error.GetCode() != 0x00AD001D ||
                error.GetMessage() !=
                    u"Failed to create a local binding to enumerate local services." ||
                error.GetSubError().GetCode() != 0x00AD0025 || services != std::vector<uint16_t>{9})
                return 8;
        }
        return 0;
    });
    // Making the namespace needs rights that some machines do not give, so that exit code skips
    // the test and must be looked at before the general check fails it.
    if (result.Exited && result.ExitCode == TestSupport::NoNamespaceExitCode)
        GTEST_SKIP() << "no user and network namespace can be made here";
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.ExitCode << result.Err;
}

// Random bytes as hosts, bound and connected where no query can leave the machine: an error
// every time, never a crash.
TEST(BinderTest, RandomHostsEndInErrors) {
    const TestSupport::ChildResult result = TestSupport::RunInNetworkNamespace([] {
        if (!Binding::InitializeClient().IsSuccess())
            return 2;
        // The seed is fixed and the standard defines this generator's output, so each run tries
        // the same hosts and a failure can be repeated.
        std::mt19937 random(7919);
        std::unique_ptr<Binding::Binder> binder = Binding::NewBinder();
        for (int i = 0; i < 200; ++i) {
            Binding::ConnectionTarget target;
            // Lengths run from 0 to 23, so empty hosts occur too, and the bytes may be zero or
            // outside ASCII.
            const size_t length = random() % 24;
            for (size_t j = 0; j < length; ++j)
                target.Host.push_back(char(random() % 256));
            // About one target in three gets a port from 0 to 65535; the rest keep 0.
            target.Port = random() % 3 == 0 ? uint32_t(random() % 65536) : 0;
            std::unique_ptr<Binding::ServiceBrowser> browser;
            // A refusal by Bind is an accepted outcome. Only hosts that pass it go on to the
            // connect, which must then fail.
            if (!binder->Bind(target, browser).IsSuccess())
                continue;
            std::unique_ptr<Binding::AccessPoint> accessPoint;
            // About half of the connects ask for 33, the rest for a number from 0 to 63, so that
            // known and unknown services are both tried.
            const uint16_t service = random() % 2 ? 33 : uint16_t(random() % 64);
            // A reported success and an access point left behind by a failed connect both count as
            // failures.
            if (browser->ConnectService(service, nullptr, accessPoint, Common::Guid{})
                    .IsSuccess() ||
                accessPoint)
                return 3;
        }
        return 0;
    });
    if (result.Exited && result.ExitCode == TestSupport::NoNamespaceExitCode)
        GTEST_SKIP() << "no user and network namespace can be made here";
    EXPECT_TRUE(result.Exited && result.ExitCode == 0) << result.ExitCode << result.Err;
}

}  // namespace
}  // namespace BinderTests
