// Seeded random input for the port-number parser and for the peer address text of random socket
// addresses: answers or Common::Error values, never a crash or a read outside the input.
#include "ipc/binding/access/connect.h"
#include "ipc/binding/access/number_text.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

TEST(ConnectFuzz, ParseUInt64RandomText) {
    std::mt19937 random(7801);
    const std::string alphabet = " 0123456789abcdefxXhHzZ-+/:\x7f\x80\xff";
    const unsigned bases[] = {2, 8, 10, 16, 36};
    for (int i = 0; i < 20000; ++i) {
        std::string text(random() % 24, ' ');
        for (char& c : text)
            c = alphabet[random() % alphabet.size()];
        const unsigned base = bases[random() % 5];
        uint64_t value = 0;
        // A heap copy of exactly the text and its NUL, so a read past it is reported.
        char* copy = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        const bool ok = Binding::ParseUInt64(value, copy, base);
        std::free(copy);
        // Plain decimal digits between blanks read as the C library reads them.
        const size_t first = text.find_first_not_of(' ');
        const size_t last = text.find_last_not_of(' ');
        if (base == 10 && first != std::string::npos) {
            const std::string digits = text.substr(first, last - first + 1);
            if (digits.find_first_not_of("0123456789") == std::string::npos && digits.size() < 20) {
                EXPECT_TRUE(ok) << text;
                EXPECT_EQ(value, std::stoull(digits)) << text;
            }
        }
    }
}

TEST(ConnectFuzz, PeerAddressTextOfRandomAddresses) {
    std::mt19937 random(7802);
    const int families[] = {AF_INET, AF_INET6, AF_UNIX, AF_UNSPEC, 0x7777};
    int rendered = 0;
    for (int i = 0; i < 5000; ++i) {
        SocketAddress address;
        for (unsigned char& byte : address.Storage)
            byte = static_cast<unsigned char>(random());
        const uint16_t family = static_cast<uint16_t>(families[random() % 5]);
        std::memcpy(address.Storage, &family, sizeof(family));
        address.Length = random() % (SocketAddress::MaxLength + 1);
        try {
            const std::string text = Binding::Detail::PeerAddressText(address, 33);
            EXPECT_LT(text.size(), 64u);
            ++rendered;
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0xAD0003u);
        }
    }
    EXPECT_GT(rendered, 0);
}

}  // namespace
