// Randomized announcements and browse answers (fixed seeds and counts): the browser must not
// crash or read outside what arrived (each buffer is its own exactly sized allocation, so the
// address sanitizer sees any overrun), and what it records stays inside the bytes it got.
#include "network/discovery/computer_browser.h"

#include "browser_test_helpers.h"
#include "network/socket/connect_wait.h"
#include "network/socket/network_test_helpers.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace BrowserTest;

// A header of plausible fields (format 0 to 2, offsets and counts near the size) and random
// bytes after it, or wholly random bytes.
std::vector<uint8_t> RandomAnnouncement(std::mt19937& random) {
    // One announcement in eight is 0 to 23 bytes long, so many of those cannot hold the 20-byte
    // header; the others are 0 to 199 bytes.
    const size_t size = random() % 8 == 0 ? random() % 24 : random() % 200;
    std::vector<uint8_t> bytes(size);
    for (uint8_t& byte : bytes)
        byte = uint8_t(random());
    // The last field written covers bytes 18 and 19, so put stays inside the buffer only from 20
    // bytes on. One in four of these stays wholly random.
    if (size >= 20 && random() % 4 != 0) {
        const auto put = [&](size_t at, uint32_t value) {
            bytes[at] = uint8_t(value);
            bytes[at + 1] = uint8_t(value >> 8);
        };
        // Each range reaches just past the end. With 100 bytes, the offsets at 12 and 16 run to
        // 107, the name length at 14 to 53 units (106 bytes) and the entry count at 18 to 18
        // entries (108 bytes).
        put(2, random() % 3);
        put(12, uint32_t(random() % (size + 8)));
        put(14, uint32_t(random() % (size / 2 + 4)));
        put(16, uint32_t(random() % (size + 8)));
        put(18, uint32_t(random() % (size / 6 + 3)));
    }
    return bytes;
}

// A name unit takes two bytes of the announcement and a service entry six, so a record that needs
// more than the largest input holds something that never arrived.
void CheckRecords(ComputerBrowser& browser, size_t largest) {
    Common::CriticalSectionLock hold(ComputerBrowserLock());
    for (const auto& record : browser.GetData().ListComputers()) {
        EXPECT_LE(record->ComputerName.size() * 2, largest);
        EXPECT_LE(record->Services.size() * 6, largest);
    }
}

TEST(ComputerBrowserFuzz, RandomDatagramsAndAnswerBodies) {
    std::mt19937 random(40961);
    ComputerBrowserConfig config;
    config.ServerUDPPort = 4000;
    config.ClientUDPPort = 0xFFFFFFFFu;
    ComputerBrowser browser(config);
    size_t largest = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::vector<uint8_t> bytes = RandomAnnouncement(random);
        largest = std::max(largest, bytes.size());
        auto exact = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        // Eight addresses shared by 3000 rounds make announcements replace each other and move
        // addresses between computers. One round in five draws a random source port instead of
        // 4000.
        const std::string from = "127.0.0." + std::to_string(random() % 8 + 1);
        const uint16_t port = random() % 5 == 0 ? uint16_t(random()) : uint16_t(4000);
        if (round % 2)
            browser.GetData().OnDatagram(exact.get(), bytes.size(), Ipv4(from.c_str(), port));
        else
            browser.GetData().TakeAnnouncement(exact.get(), bytes.size(), Ipv4(from.c_str(), port),
                                               true, random() % 2 ? "queried" : nullptr);
    }
    CheckRecords(browser, largest);
}

// Whole browse answers from a raw peer: random types, found bytes, declared lengths and bodies.
TEST(ComputerBrowserFuzz, RandomBrowseAnswersOverTcp) {
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(200));
    std::mt19937 random(1187);
    ComputerBrowserConfig config;
    config.ClientUDPPort = 0xFFFFFFFFu;
    ComputerBrowser browser(config);
    uint16_t port = 0;
    const int listener = NetworkTest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    for (int round = 0; round < 40; ++round) {
        const std::vector<uint8_t> body = RandomAnnouncement(random);
        std::vector<uint8_t> payload = {uint8_t(random() % 3)};
        // One answer in four declares a length of 0 to 299 whatever its body is, so it can be too
        // long or too short.
        const uint16_t declared = random() % 4 == 0 ? uint16_t(random() % 300)
                                                    : uint16_t(body.size());
        payload.push_back(uint8_t(declared));
        payload.push_back(uint8_t(declared >> 8));
        payload.insert(payload.end(), body.begin(), body.end());
        // Cuts the payload to 0, 1 or 2 bytes, less than the found byte and the declared length
        // need.
        if (random() % 6 == 0)
            payload.resize(random() % 3);
        const uint16_t type = random() % 5 == 0 ? uint16_t(random() % 5) : uint16_t(3);
        // The length counts the type and size fields too: a 100-byte body makes a payload of 103
        // and a length of 107.
        const uint32_t length = uint32_t(4 + payload.size());
        std::string frame = NetworkTest::Bytes({int(length & 0xFF), int(length >> 8 & 0xFF), 0, 0,
                                                type, 0, int(payload.size() & 0xFF),
                                                int(payload.size() >> 8)});
        frame.append(payload.begin(), payload.end());
        std::thread peer([&] {
            const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            NetworkTest::ReadExactly(connection, 16);
            NetworkTest::WriteAll(connection, frame);
            NetworkTest::ReadExactly(connection, 1);  // until the browser closes
            close(connection);
        });
        browser.GetIdentifierByAddress(Ipv4("127.0.0.1", port));
        // The peer thread uses this round's frame by reference, so it must end before the round
        // does.
        peer.join();
        // A body has at most 199 bytes and a declared length is at most 299, so 300 bounds both.
        CheckRecords(browser, 300);
    }
    close(listener);
    Network::Detail::SetConnectWaitBound(std::chrono::milliseconds(0));
}

}  // namespace
