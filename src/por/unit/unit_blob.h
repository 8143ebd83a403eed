#pragma once
// The POR blob: the byte form of one unit (value, traits, and recursively everything below),
// kept in database rows and data packages and hashed (MD5) into object identities, so every byte
// is fixed. No header, length, version or checksum: the encoding of one unit, ending where its
// bytes end. Entries (all integers little-endian, no padding):
//   unit     = 'U' (0x55), value, trait*, 'E' (0x45)
//   value    = type byte 0x00..0x0E and payload
//            | 'A' (0x41) unit*                     (array elements in order)
//            | 'C' (0x43) ('P' (0x50) name unit)*   (properties in name order)
//   trait    = 'T' (0x54) name unit                 (in trait-set order)
//   name     = 0x0D, u32 byte count N, N bytes of UTF-16LE (the name's UTF-8 text converted)
//   payloads: 00 Nil none | 01 Bool 1 byte 0/1 | 02 UInt8, 03 Int8 1 byte | 04 UInt16, 05 Int16
//            2 bytes | 06 UInt32, 07 Int32 4 bytes | 08 UInt64, 09 Int64 8 bytes | 0A Double 8
//            bytes IEEE 754 | 0B Blob u32 N, N bytes | 0C Guid Data1 (4), Data2 (2), Data3 (2),
//            Data4 (8) | 0D String u32 N = 2 x code units, UTF-16LE, no terminator | 0E Error
//            u32 N, N bytes of the error byte form.
// Example: an Int32 unit holding 5 is 55 07 05 00 00 00 45.
// Every function here is stateless and may run on any thread over a tree nobody changes.
#include "por/unit/unit_builder.h"
#include "por/unit/unit_factory.h"

#include "common/md5.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Por::Util {

// Nesting the reader accepts: open units (with the property or trait entries that hold them)
// far above any real object, low enough that every recursive walk over the result is safe.
inline constexpr size_t MaxBlobNesting = 1000;

// The nesting of the unit model: the root is at level 1, each property, trait and array element
// one level below its holder. Every recursive walk that meets units from outside (blob writing
// and hashing, tuple generation, the copy engine) refuses a unit deeper than MaxBlobNesting with
// 0x00FA000F "POR: The unit is nested deeper than {0} levels.", so no walk recurses without limit
// and nothing is written that the blob reader would refuse.
[[noreturn]] void ThrowNestingTooDeep(Common::LineTag tag);
// Throws the error above when the unit is nested deeper than MaxBlobNesting; the walk stops
// there.
void CheckUnitNesting(const View::Unit& unit);

// The blob writer: a walker that turns the events of a value-first walk into blob bytes and
// hands them to the consumer (borrowed) in order. A unit nested deeper than MaxBlobNesting is
// refused (ThrowNestingTooDeep) when the walk reaches it.
class BinaryDataProvider final : public UnitWalker {
public:
    explicit BinaryDataProvider(BinaryDataConsumer& consumer) : Consumer(consumer) {}

    void BeginUnit() override;
    void EndUnit() override;
    void BeginProperty(const Title& name) override;
    void BeginTrait(const Title& name) override;
    void Nil() override;
    void Bool(bool value) override;
    void UInt8(uint8_t value) override;
    void Int8(int8_t value) override;
    void UInt16(uint16_t value) override;
    void Int16(int16_t value) override;
    void UInt32(uint32_t value) override;
    void Int32(int32_t value) override;
    void UInt64(uint64_t value) override;
    void Int64(int64_t value) override;
    void Double(double value) override;
    void Blob(const Por::Blob& value) override;
    void Guid(const Common::Guid& value) override;
    void String(const Common::String& value) override;
    void Error(const Common::Error& value) override;
    void BeginArray() override;
    void BeginComposite() override;

private:
    void WriteName(uint8_t letter, const Title& name);
    void WriteLength(uint8_t type, size_t length);

    BinaryDataConsumer& Consumer;
    Common::String NameBuffer;  // non-ASCII names, reused between calls
    size_t Depth = 0;           // units open
};

// Feeds every byte range into MD5. Small writes are gathered and hashed in larger pieces; the
// digest is the same as for one contiguous range.
class MD5HashConsumer final : public BinaryDataConsumer {
public:
    MD5HashConsumer() { Context.Init(); }
    void Consume(const uint8_t* data, uint32_t size) override;
    // Finishes the digest (RFC 1321). The consumer is spent afterwards.
    std::array<uint8_t, 16> GetHash();

private:
    Common::Md5 Context;
    uint32_t Used = 0;
    uint8_t Pending[4096];
};

// Counts the bytes it is given.
class BlobSizeCounter final : public BinaryDataConsumer {
public:
    void Consume(const uint8_t*, uint32_t size) override { Size += size; }
    uint64_t Size = 0;
};

// Appends the unit's blob to the vector; bytes already there stay.
void WriteUnitBlob(const View::Unit& unit, std::vector<uint8_t>& blob);

// The length of the unit's blob, counted without writing it.
uint64_t GetUnitBlobSize(const View::Unit& unit);

// The MD5 digest of the unit's blob bytes; the blob itself is never built.
std::array<uint8_t, 16> ComputeUnitHash(const View::Unit& unit);

// Rebuilds the unit with the factory; an empty vector gives null without reading. Damaged
// bytes raise 0x00FA0021 "POR: Unit object '{0}' is corrupted at position '{1}'." ({0}: the
// blob in lower-case hex, {1}: the 0-based position of the offending entry, or the blob's length
// when it ends inside a unit); a failure of the builder is attached as the cause. Counts and
// payload lengths are checked against the bytes left, and nesting deeper than MaxBlobNesting is
// refused: nothing is read outside the given bytes.
Construction::UnitPtr UnitFromBlob(const std::vector<uint8_t>& blob,
                                   Construction::UnitFactory& factory);
// The same over a raw range; an empty range gives null.
Construction::UnitPtr UnitFromBlobBytes(const uint8_t* data, size_t size,
                                        Construction::UnitFactory& factory);

}  // namespace Por::Util
