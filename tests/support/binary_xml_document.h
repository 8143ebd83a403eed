#pragma once
// Binary XML written by hand, for the shapes the writer never produces: the marker of layout 1
// or 2, then the bytes a test adds through these calls.
#include <cstdint>
#include <string>

namespace TestSupport {

struct BinaryDocument {
    explicit BinaryDocument(int layout) : Bytes(layout == 1 ? "BXML\x01\x01" : "BXML\x02\x01", 6) {}
    // An unsigned number, seven bits a byte, lowest first.
    BinaryDocument& Varint(uint32_t value) {
        for (;;) {
            Bytes.push_back(static_cast<char>((value & 0x7F) | (value > 0x7F ? 0x80 : 0)));
            if (value <= 0x7F)
                return *this;
            value >>= 7;
        }
    }
    BinaryDocument& Byte(int b) {
        Bytes.push_back(static_cast<char>(b));
        return *this;
    }
    // A name defined at index.
    BinaryDocument& Define(uint32_t index, const std::string& name) {
        Varint(index).Varint(static_cast<uint32_t>(name.size()));
        Bytes += name;
        return *this;
    }
    std::string Bytes;
};

}  // namespace TestSupport
