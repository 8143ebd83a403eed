/*
 * Checks the conversion of IP address text to bytes and of bytes to hexadecimal text. Each table
 * row holds a family number, a text and the expected digits, and one parameterized test parses the
 * text and compares the result in hexadecimal. A refused address gives no bytes and so an empty
 * string, which lets the same comparison cover success and refusal.
 */
#include "common/ip_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct AddressCase {
    int Family;
    std::string Text;
    std::string Hex;  // empty: refused
};

class IpAddressParse : public ::testing::TestWithParam<AddressCase> {};

TEST_P(IpAddressParse, GivesTheNetworkOrderBytesOrNothing) {
    const AddressCase& c = GetParam();
    EXPECT_EQ(Common::BytesToHexString(Common::ParseIpAddress(c.Family, c.Text)), c.Hex);
}

// The row with an embedded null passes its length, 13, because the string would otherwise end at
// the null and look like a valid address.
INSTANTIATE_TEST_SUITE_P(
    Cases, IpAddressParse,
    ::testing::Values(AddressCase{2, "10.1.2.3", "0a010203"},
                      AddressCase{2, "192.168.0.7", "c0a80007"},
                      AddressCase{2, "255.255.255.255", "ffffffff"},
                      AddressCase{10, "fe80::1", "fe800000000000000000000000000001"},
                      AddressCase{10, "::ffff:10.0.0.1", "00000000000000000000ffff0a000001"},
                      AddressCase{10, "::", "00000000000000000000000000000000"},
                      // A part above 255, a zone suffix, the other family, stray text.
                      AddressCase{2, "10.0.0.256", ""}, AddressCase{10, "fe80::1%eth0", ""},
                      AddressCase{2, "fe80::1", ""}, AddressCase{10, "10.1.2.3", ""},
                      AddressCase{2, "", ""}, AddressCase{2, "10.1.2.3 ", ""},
                      AddressCase{2, std::string("10.1.2.3\0junk", 13), ""},
                      // Families other than 2 and 10.
                      AddressCase{0, "10.1.2.3", ""}, AddressCase{1, "10.1.2.3", ""},
                      AddressCase{-1, "fe80::1", ""}));

TEST(BytesToHexString, WritesTwoLowerCaseDigitsPerByte) {
    EXPECT_EQ(Common::BytesToHexString({}), "");
    // 0f must keep its leading zero, and bytes from 80 up must still give just two digits.
    EXPECT_EQ(Common::BytesToHexString({0x00, 0x0f, 0xa0, 0xff, 0x7b}), "000fa0ff7b");
}

}  // namespace
