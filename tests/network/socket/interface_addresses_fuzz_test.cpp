// Randomized netlink dumps through the parser seam: each chunk sits in a buffer of exactly its
// size, so a read past it is caught; nothing may crash and every record stays well-formed.
#include "network/socket/interface_addresses.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

TEST(InterfaceAddressesFuzz, RandomDumps) {
    std::mt19937 random(76);
    for (int round = 0; round < 2000; ++round) {
        std::vector<InterfaceRecord> out;
        Network::Detail::InterfaceDumpParser parser(out, round % 3 == 0 ? 0 : AF_INET);
        for (int chunk = 0; chunk < 4; ++chunk) {
            const size_t size = random() % 200;
            auto bytes = std::make_unique<uint8_t[]>(size);
            for (size_t i = 0; i < size; ++i)
                bytes[i] = uint8_t(random() % 4 == 0 ? random() % 24 : random());
            // Plausible headers most of the time, so the walk reaches the attributes.
            size_t offset = 0;
            while (size >= 24 && offset + 24 <= size && random() % 4 != 0) {
                const uint32_t length = uint32_t(16 + random() % (size - offset - 15));
                std::memcpy(&bytes[offset], &length, 4);
                const uint16_t types[] = {RTM_NEWLINK, RTM_NEWADDR, NLMSG_DONE, 99};
                std::memcpy(&bytes[offset + 4], &types[random() % 4], 2);
                if (random() % 2 == 0)
                    bytes[offset + 20] = 1;  // an Ethernet link or an index of 1
                offset += (length + 3) & ~3u;
            }
            if (parser.HandleChunk(bytes.get(), size))
                break;
        }
        for (const InterfaceRecord& record : out) {
            EXPECT_LE(record.HardwareAddressLength, 8u);
            EXPECT_NE(std::memchr(record.Name, 0, sizeof(record.Name)), nullptr);
            for (const InterfaceAddress& address : record.Addresses)
                EXPECT_TRUE(address.Address.Length == 16 || address.Address.Length == 28);
        }
    }
}

}  // namespace
