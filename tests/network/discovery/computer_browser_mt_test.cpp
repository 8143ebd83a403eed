// The computer browser across threads: change notifications on the browser's own thread, and
// announcements arriving on the multiplexer thread while callers query, iterate and register.
#include "network/discovery/computer_browser.h"

#include "browser_test_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace BrowserTest;

// Counts its calls; re-arms through the directory it was given when asked to.
class CountingCallback : public dir_notification {
public:
    explicit CountingCallback(bool rearm) : Rearm(rearm) {}
    void OnChange(i_dir* changed) override {
        if (Rearm)
            changed->ResumeNotification();
        {
            std::lock_guard<std::mutex> guard(Lock);
            ++Calls;
        }
        Changed.notify_all();
    }
    bool WaitCalls(int count) {
        std::unique_lock<std::mutex> held(Lock);
        return Changed.wait_for(held, std::chrono::seconds(10), [&] { return Calls >= count; });
    }
    int GetCalls() {
        std::lock_guard<std::mutex> guard(Lock);
        return Calls;
    }

private:
    const bool Rearm;
    std::mutex Lock;
    std::condition_variable Changed;
    int Calls = 0;
};

std::vector<uint8_t> Announcement(const std::string& name, uint16_t tag) {
    std::vector<uint8_t> datagram(20 + 2 * name.size(), 0);
    datagram[4] = 10;
    datagram[8] = uint8_t(tag);
    datagram[9] = uint8_t(tag >> 8);
    datagram[12] = 20;
    datagram[14] = uint8_t(name.size());
    datagram[16] = uint8_t(datagram.size());
    for (size_t i = 0; i < name.size(); ++i)
        datagram[20 + 2 * i] = uint8_t(name[i]);
    return datagram;
}

class ComputerBrowserMt : public BrowserFixture {};

// A callback that re-arms is told of every change, one that does not only of the first; with
// the last callback gone the thread ends, and a new registration starts it again.
TEST_F(ComputerBrowserMt, CallbacksAreToldOncePerRegistration) {
    ComputerBrowserConfig config = LoadConfig();
    config.ServerUDPPort = 4000;
    config.ClientUDPPort = 0xFFFFFFFFu;
    ComputerBrowser root(config);
    std::unique_ptr<i_dir> second(root.OpenDir(u"."));
    auto* rearming = new CountingCallback(true);
    auto* once = new CountingCallback(false);
    root.EnableNotification(rearming);
    second->EnableNotification(once);
    const SocketAddress source = Ipv4("127.0.0.1", 4000);
    for (int change = 1; change <= 3; ++change) {
        const std::vector<uint8_t> datagram = Announcement("c" + std::to_string(change), 1);
        root.GetData().OnDatagram(datagram.data(), datagram.size(), source);
        ASSERT_TRUE(rearming->WaitCalls(change));
    }
    ASSERT_TRUE(once->WaitCalls(1));
    EXPECT_EQ(rearming->GetCalls(), 3);
    EXPECT_EQ(once->GetCalls(), 1);

    root.EnableNotification(nullptr);
    second->EnableNotification(nullptr);
    EXPECT_FALSE(root.GetData().IsNotifying());
    second->EnableNotification(once);
    const std::vector<uint8_t> datagram = Announcement("c4", 1);
    root.GetData().OnDatagram(datagram.data(), datagram.size(), source);
    ASSERT_TRUE(once->WaitCalls(2));
    EXPECT_TRUE(root.GetData().IsNotifying());
    second.reset();
    EXPECT_FALSE(root.GetData().IsNotifying());
    rearming->Release();
    once->Release();
}

// 200 announcements from 20 loopback addresses reach the browser's socket while other threads
// ask for identifiers, walk the computers and register and remove callbacks.
TEST_F(ComputerBrowserMt, AnnouncementsWhileOthersQueryIterateAndRegister) {
    const uint16_t serverPort = FreeUdpPort();
    SetAgent(u"ServerUDPPort", serverPort);
    Network::Detail::SetBrowseQueryRound(std::chrono::milliseconds(2));
    ComputerBrowser browser(LoadConfig());
    const uint16_t port = browser.GetData().GetDiscoveryPort();
    ASSERT_NE(port, 0);

    constexpr int Announcements = 200;
    std::atomic<bool> done{false};
    std::vector<std::thread> others;
    std::atomic<int> found{0};
    others.emplace_back([&] {
        for (int i = 0; !done; i = (i + 1) % 20) {
            const std::string from = "127.0.0." + std::to_string(i + 1);
            if (browser.GetIdentifierByAddress(Ipv4(from.c_str(), 0)))
                ++found;
        }
    });
    // One handle per thread: a handle serves one thread at a time.
    std::unique_ptr<i_dir> walking(browser.OpenDir(u"."));
    std::unique_ptr<i_dir> registering(browser.OpenDir(u"."));
    others.emplace_back([&, handle = walking.get()] {
        while (!done) {
            std::unique_ptr<i_dir::iterator> it(handle->GetIterator());
            for (; !it->Bad(); it->Next()) {
                std::unique_ptr<file_identifier> id(it->GetIdentifier());
                it->GetName();
            }
        }
    });
    others.emplace_back([&, root = registering.get()] {
        auto* callback = new CountingCallback(true);
        while (!done) {
            std::unique_ptr<i_dir> handle(root->OpenDir(u"."));
            handle->EnableNotification(callback);
            handle->ResumeNotification();
            if (callback->GetCalls() % 2)
                handle->EnableNotification(nullptr);
        }
        callback->Release();
    });

    for (int i = 0; i < Announcements; ++i) {
        const std::string from = "127.0.0." + std::to_string(i % 20 + 1);
        const std::string name = "c" + std::to_string(i);
        ASSERT_TRUE(SendDatagram(Announcement(name, uint16_t(i)), from.c_str(), serverPort, port));
        // Paced so the socket's buffer never overflows, whatever the thread scheduling.
        if (i % 10 == 9) {
            ASSERT_TRUE(Eventually([&] { return Knows(browser, name); }));
        }
        // The querying thread finds a computer while the announcements still come, however
        // late it is scheduled.
        if (i == 0) {
            ASSERT_TRUE(Eventually([&] { return found.load() > 0; }));
        }
    }
    done = true;
    for (std::thread& other : others)
        other.join();
    Network::Detail::SetBrowseQueryRound(std::chrono::milliseconds(0));
    EXPECT_GT(found.load(), 0);
    // Every address ends with the last computer announced from it.
    for (int i = Announcements - 20; i < Announcements; ++i)
        EXPECT_TRUE(Knows(browser, "c" + std::to_string(i))) << i;
    EXPECT_EQ(browser.GetData().ListComputers().size(), size_t(Announcements));
}

}  // namespace
