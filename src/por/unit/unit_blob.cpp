/*
 * Turns a unit tree into a tagged byte stream and builds a tree back from one. On the way out, one
 * walk over the unit drives BinaryDataProvider, which passes its bytes to a consumer that stores,
 * counts, hashes or drops them, so size and hash describe the same bytes as the stored form. On
 * the way in, BlobWalkingRoute reads entry by entry and calls a UnitAccumulator, whose result is
 * taken once the input has ended with nothing left open. Both directions stop at MaxBlobNesting
 * levels. Damaged input and refusals by the builder leave the reader as one BlobCorrupted error
 * with a byte position.
 */
#include "por/unit/unit_blob.h"

#include "common/error_text.h"
#include "common/format.h"
#include "por/unit/module_error.h"
#include "por/unit/unit_accumulator.h"
#include "por/utilities/unit_walk.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

namespace Por::Util {

namespace {

constexpr uint8_t UnitBegin = 0x55;  // 'U'
constexpr uint8_t UnitEnd = 0x45;    // 'E'
constexpr uint8_t Array = 0x41;      // 'A'
constexpr uint8_t Composite = 0x43;  // 'C'
constexpr uint8_t Property = 0x50;   // 'P'
constexpr uint8_t Trait = 0x54;      // 'T'
// The value types run from 0x00 to this one and the structure letters above all lie higher, so the
// reader can tell a value from structure by a single comparison.
constexpr uint8_t LastValueType = 0x0E;

// Store and Load copy memory without swapping bytes, so on a big-endian host the numbers would
// come out reversed.
static_assert(std::endian::native == std::endian::little,
              "blob payloads are copied as host little-endian memory");

template <typename T>
inline void Store(uint8_t* out, T value) {
    // Copied rather than assigned through a cast pointer, because payloads start right after a
    // type byte and are usually unaligned.
    std::memcpy(out, &value, sizeof value);
}

template <typename T>
inline T Load(const uint8_t* in) {
    T value;
    std::memcpy(&value, in, sizeof value);
    return value;
}

// Appends at the end of a byte vector.
class BlobWriter final : public BinaryDataConsumer {
public:
    // Keeps a reference, so the vector must outlive the writer; bytes already in it stay in front.
    explicit BlobWriter(std::vector<uint8_t>& target) : Target(target) {}
    void Consume(const uint8_t* data, uint32_t size) override {
        Target.insert(Target.end(), data, data + size);
    }

private:
    std::vector<uint8_t>& Target;
};

// The single path behind storing, sizing, hashing and the nesting check. A value must reach the
// stream before the properties and traits of its unit, because the reader refuses a name while the
// innermost frame has no unit.
void WriteWithProvider(const View::Unit& unit, BinaryDataConsumer& consumer) {
    BinaryDataProvider provider(consumer);
    WalkValueFirstGuide guide;
    WalkUnit(unit, guide, provider);
}

}  // namespace

// ---- writer ---------------------------------------------------------------------------------

void ThrowNestingTooDeep(Common::LineTag tag) {
    ThrowModuleError(Common::Error(
        ErrorCode::OutOfRange,
        Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(
                                       u"POR: The unit is nested deeper than {0} levels.")),
                                   Common::FromUtf8(std::to_string(MaxBlobNesting))),
        tag));
}

namespace {

class NoBytes final : public BinaryDataConsumer {
public:
    void Consume(const uint8_t*, uint32_t) override {}
};

}  // namespace

// Runs a complete write with the bytes dropped, so it costs a full walk. Besides nesting, it also
// raises for a payload too long for its 32-bit count.
void CheckUnitNesting(const View::Unit& unit) {
    NoBytes none;
    WriteWithProvider(unit, none);
}

void BinaryDataProvider::BeginUnit() {
    // Counted before the comparison, so exactly MaxBlobNesting levels pass and the next one raises
    // before its begin byte is sent. Bytes of the outer units have reached the consumer by then.
    if (++Depth > MaxBlobNesting)
        ThrowNestingTooDeep(COMMON_LINE_TAG);
    Consumer.Consume(&UnitBegin, 1);
}
void BinaryDataProvider::EndUnit() {
    --Depth;
    Consumer.Consume(&UnitEnd, 1);
}
void BinaryDataProvider::BeginArray() { Consumer.Consume(&Array, 1); }
void BinaryDataProvider::BeginComposite() { Consumer.Consume(&Composite, 1); }
void BinaryDataProvider::BeginProperty(const Title& name) { WriteName(Property, name); }
void BinaryDataProvider::BeginTrait(const Title& name) { WriteName(Trait, name); }

void BinaryDataProvider::Nil() {
    const uint8_t type = 0x00;
    Consumer.Consume(&type, 1);
}

// Type byte and payload in one piece.
#define POR_WRITE_SCALAR(T, K, N)                        \
    void BinaryDataProvider::N(T value) {                \
        uint8_t bytes[1 + sizeof(T)];                    \
        bytes[0] = K;                                    \
        Store(bytes + 1, value);                         \
        Consumer.Consume(bytes, sizeof bytes);           \
    }
// The second argument is the type byte and must match the case in ReadValue that reads the same
// type. For example, UInt16 of 0x1234 becomes 04 34 12.
POR_WRITE_SCALAR(uint8_t, 2, UInt8)
POR_WRITE_SCALAR(int8_t, 3, Int8)
POR_WRITE_SCALAR(uint16_t, 4, UInt16)
POR_WRITE_SCALAR(int16_t, 5, Int16)
POR_WRITE_SCALAR(uint32_t, 6, UInt32)
POR_WRITE_SCALAR(int32_t, 7, Int32)
POR_WRITE_SCALAR(uint64_t, 8, UInt64)
POR_WRITE_SCALAR(int64_t, 9, Int64)
#undef POR_WRITE_SCALAR

void BinaryDataProvider::Bool(bool value) {
    const uint8_t bytes[2] = {0x01, static_cast<uint8_t>(value ? 1 : 0)};
    Consumer.Consume(bytes, sizeof bytes);
}

void BinaryDataProvider::Double(double value) {
    uint8_t bytes[9];
    bytes[0] = 0x0A;
    // The bit pattern is stored, not a converted number, so a value such as -0.0 keeps its sign
    // when read back.
    Store(bytes + 1, std::bit_cast<uint64_t>(value));
    Consumer.Consume(bytes, sizeof bytes);
}

void BinaryDataProvider::Guid(const Common::Guid& value) {
    // One type byte plus fields of 4, 2, 2 and 8 bytes. They are stored one by one at fixed
    // offsets, so the layout doesn't depend on how the struct is laid out in memory.
    uint8_t bytes[17];
    bytes[0] = 0x0C;
    Store(bytes + 1, value.Data1);
    Store(bytes + 5, value.Data2);
    Store(bytes + 7, value.Data3);
    std::memcpy(bytes + 9, value.Data4, sizeof value.Data4);
    Consumer.Consume(bytes, sizeof bytes);
}

// The type byte and the 32-bit byte count of a counted payload. A payload the count cannot
// express is refused rather than written with a wrong count.
void BinaryDataProvider::WriteLength(uint8_t type, size_t length) {
    if (length > std::numeric_limits<uint32_t>::max())
        ThrowModuleError(Common::MakeTraceLevelError(
            ErrorCode::Generic, Common::LocalizeMessage(u"POR: The value is too large for the blob form."),
            1, COMMON_LINE_TAG));
    uint8_t bytes[5];
    bytes[0] = type;
    Store(bytes + 1, static_cast<uint32_t>(length));
    Consumer.Consume(bytes, sizeof bytes);
}

void BinaryDataProvider::Blob(const Por::Blob& value) {
    // An empty blob is still five bytes, the type and a zero count; the consumer then gets no
    // second call.
    WriteLength(0x0B, value.size());
    if (!value.empty())
        Consumer.Consume(value.data(), static_cast<uint32_t>(value.size()));
}

void BinaryDataProvider::String(const Common::String& value) {
    // The count is in bytes, not characters: "AB" is written as 0D 04 00 00 00 41 00 42 00.
    const size_t bytes = value.size() * sizeof(char16_t);
    WriteLength(0x0D, bytes);
    if (bytes != 0)
        Consumer.Consume(reinterpret_cast<const uint8_t*>(value.data()), static_cast<uint32_t>(bytes));
}

void BinaryDataProvider::Error(const Common::Error& value) {
    uint32_t size = 0;
    // The serialized array is owned here, so it is released even when WriteLength or the consumer
    // throws.
    std::unique_ptr<uint8_t[]> bytes(Common::SerializeError(value, size));
    WriteLength(0x0E, size);
    if (size != 0)
        Consumer.Consume(bytes.get(), size);
}

// Names are UTF-8 in memory and UTF-16LE in the blob. Nearly all are ASCII: those are widened
// byte by byte on the stack; others go through the converter into a reused buffer.
void BinaryDataProvider::WriteName(uint8_t letter, const Title& name) {
    const char* text = name.GetText();
    size_t length = 0;
    bool ascii = true;
    // One pass finds both the length and whether a byte of 0x80 or above occurs; the text must end
    // with a NUL.
    for (; text[length] != 0; ++length)
        if (static_cast<unsigned char>(text[length]) >= 0x80)
            ascii = false;

    uint8_t buffer[256];
    buffer[0] = letter;
    // The letter goes out alone and String adds type byte, byte count and text, which gives the
    // same layout as the ASCII path below.
    if (!ascii) {
        Common::Utf8ToUtf16(NameBuffer, text, length);
        Consumer.Consume(buffer, 1);
        String(NameBuffer);
        return;
    }
    const size_t bytes = length * 2;
    buffer[1] = 0x0D;
    // WriteLength throws for such a length, so the cast below can't cut the count short.
    if (bytes > std::numeric_limits<uint32_t>::max())
        WriteLength(0x0D, bytes);  // raises
    Store(buffer + 2, static_cast<uint32_t>(bytes));
    // Letter, type byte and four count bytes are in place. That leaves 250 bytes, so the first
    // piece carries up to 125 characters and later ones up to 128.
    size_t used = 6;
    for (size_t i = 0; i < length; ++i) {
        // Flushes only when another character is waiting, so the final Consume after the loop has
        // something to send; an empty name sends just the six header bytes.
        if (used + 2 > sizeof buffer) {
            Consumer.Consume(buffer, static_cast<uint32_t>(used));
            used = 0;
        }
        buffer[used++] = static_cast<uint8_t>(text[i]);
        buffer[used++] = 0;
    }
    Consumer.Consume(buffer, static_cast<uint32_t>(used));
}

// ---- consumers ------------------------------------------------------------------------------

void MD5HashConsumer::Consume(const uint8_t* data, uint32_t size) {
    // Gathers the many small pieces of a walk so that the hash context isn't updated for each one.
    // Used never exceeds the size of Pending, which keeps this subtraction from wrapping, and
    // comparing with the free space avoids overflow in a sum.
    if (size <= sizeof Pending - Used) {
        std::memcpy(Pending + Used, data, size);
        Used += size;
        return;
    }
    // The gathered bytes must be hashed before the new ones, or the digest would no longer follow
    // stream order.
    Context.Update(Pending, Used);
    Used = 0;
    // A piece that would fill the buffer by itself is hashed straight from the caller's memory.
    if (size >= sizeof Pending) {
        Context.Update(data, size);
        return;
    }
    std::memcpy(Pending, data, size);
    Used = size;
}

std::array<uint8_t, 16> MD5HashConsumer::GetHash() {
    // Hashes what is still gathered; without this the tail of the stream would be missing. Final
    // closes the digest, so this is called once, after the last Consume.
    Context.Update(Pending, Used);
    Used = 0;
    std::array<uint8_t, 16> digest;
    Context.Final(digest.data());
    return digest;
}

// Appends to the vector without clearing it. If the walk raises, the bytes written up to then
// remain in it.
void WriteUnitBlob(const View::Unit& unit, std::vector<uint8_t>& blob) {
    BlobWriter writer(blob);
    WriteWithProvider(unit, writer);
}

// Needs a full walk but stores nothing, and raises in the same cases as a write.
uint64_t GetUnitBlobSize(const View::Unit& unit) {
    BlobSizeCounter counter;
    WriteWithProvider(unit, counter);
    return counter.Size;
}

// Equals the MD5 of the bytes WriteUnitBlob would append for the same unit; how the walk splits
// them into pieces has no effect.
std::array<uint8_t, 16> ComputeUnitHash(const View::Unit& unit) {
    MD5HashConsumer consumer;
    WriteWithProvider(unit, consumer);
    return consumer.GetHash();
}

// ---- reader ---------------------------------------------------------------------------------

namespace {

// Thrown inside the reader to leave the loop at a damaged entry.
struct CorruptedAt {
    // Byte offset of the damaged entry's start, or the input size when the bytes end with a unit
    // still open.
    size_t Position;
};

// Turns blob bytes into builder calls. Every read is checked against the bytes left first;
// structure the builder cannot repair (a name with no open unit to carry it, an end with nothing
// open, nesting beyond the limit, bytes ending inside a unit) is refused here.
class BlobWalkingRoute {
public:
    // Borrows the bytes and the builder; both must outlive the route.
    BlobWalkingRoute(const uint8_t* data, size_t size, UnitAccumulator& builder)
        : Data(data), Size(size), Builder(builder) {}

    void Follow();

private:
    void Walk();
    void ReadName(size_t& position, size_t entry);
    bool ReadValue(size_t& position);
    void Need(size_t at, size_t count, size_t entry) const {
        // Requires at <= Size, since the subtraction would wrap otherwise. Comparing with the
        // bytes left, instead of adding count to at, keeps a huge count from overflowing past the
        // check.
        if (Size - at < count)
            throw CorruptedAt{entry};
    }
    // Moves at past the count and guarantees that count bytes follow it. With 10 bytes in total
    // and at 2, a count of 5 is refused because only 4 bytes remain after it.
    uint32_t ReadCount(size_t& at, size_t entry) const {
        Need(at, 4, entry);
        const uint32_t count = Load<uint32_t>(Data + at);
        at += 4;
        Need(at, count, entry);
        return count;
    }
    [[noreturn]] void RaiseCorrupted(size_t position, const Common::Error* cause,
                                     Common::LineTag tag) const;

    const uint8_t* Data;
    size_t Size;
    UnitAccumulator& Builder;
    // Kept as a member because an error thrown by the builder carries no position; Follow reports
    // this one.
    size_t Entry = 0;  // where the entry being read starts
    // Reused between entries, so that reading allocates only for the units it builds.
    Title Name;
    Common::String Text;
    Common::String Wide;
    Por::Blob Bytes;
};

// Both kinds of failure end in RaiseCorrupted, and a builder error is kept as the sub-error. Other
// exceptions pass through unchanged.
void BlobWalkingRoute::Follow() {
    try {
        Walk();
    } catch (const CorruptedAt& at) {
        RaiseCorrupted(at.Position, nullptr, COMMON_LINE_TAG);
    } catch (const Common::Error& cause) {
        // The builder refused the stream (a property of a unit that is no composite, a
        // property without value, ...): the bytes are damaged at this entry.
        RaiseCorrupted(Entry, &cause, COMMON_LINE_TAG);
    }
}

// Each pass consumes at least one byte or throws, so the loop ends. Empty input passes without a
// single builder call.
void BlobWalkingRoute::Walk() {
    size_t position = 0;
    while (position < Size) {
        Entry = position;
        const uint8_t letter = Data[position++];
        switch (letter) {
        case UnitBegin:
            break;  // the value that follows opens the unit
        case UnitEnd:
            // Nothing is open to be closed, for instance when the first byte is an end byte; that
            // is refused at position 0.
            if (Builder.GetDepth() == 1 && !Builder.HasOpenUnit())
                throw CorruptedAt{Entry};
            Builder.EndUnit();
            break;
        case Array:
            Builder.BeginArray();
            break;
        case Composite:
            Builder.BeginComposite();
            break;
        case Property:
        case Trait:
            if (!Builder.HasOpenUnit())
                throw CorruptedAt{Entry};
            ReadName(position, Entry);
            if (letter == Property)
                Builder.BeginProperty(Name);
            else
                Builder.BeginTrait(Name);
            // The unit may follow with or without its 'U'.
            if (position < Size && Data[position] <= LastValueType) {
                // From here the value is the entry, so a refusal by the builder points at the
                // value and not at the name before it. ReadValue's result can be ignored, because
                // it has a case for each type up to LastValueType.
                Entry = position;
                ReadValue(position);
            }
            break;
        default:
            // Steps back over the byte already taken, as ReadValue expects to start on the type
            // byte.
            position = Entry;
            if (!ReadValue(position))
                throw CorruptedAt{Entry};
            break;
        }
        // Tested after each entry, so a deeply nested stream is stopped as it crosses the limit
        // and can't go on adding frames. The root frame counts as one.
        if (Builder.GetDepth() > MaxBlobNesting)
            throw CorruptedAt{Entry};
    }
    // The bytes ended inside a unit. For 55 00 the Nil is never closed, and the position reported
    // is 2, just past the last byte.
    if (Builder.GetDepth() > 1 || Builder.HasOpenUnit())
        throw CorruptedAt{Size};
}

// After the letter: the name's type byte (not checked), the byte count and UTF-16LE text,
// converted to UTF-8 up to the first NUL; an odd last byte is skipped.
void BlobWalkingRoute::ReadName(size_t& position, size_t entry) {
    Need(position, 1, entry);
    size_t at = position + 1;
    const uint32_t count = ReadCount(at, entry);
    const uint8_t* text = Data + at;
    const size_t units = count / 2;

    // The string is created once and its capacity serves later names; each call overwrites the
    // previous name.
    if (!Name.Storage)
        Name.Storage.emplace();
    std::string& out = *Name.Storage;
    size_t ascii = 0;
    while (ascii < units) {
        const uint16_t unit = Load<uint16_t>(text + 2 * ascii);
        if (unit == 0 || unit >= 0x80)
            break;
        ++ascii;
    }
    // The scan stopped at the end or at a NUL, so the text is plain ASCII and the low byte of each
    // pair is the character. The end is tested first, which keeps Load from reading past the text.
    if (ascii == units || Load<uint16_t>(text + 2 * ascii) == 0) {
        out.resize(ascii);
        for (size_t i = 0; i < ascii; ++i)
            out[i] = static_cast<char>(text[2 * i]);
    } else {
        Wide.resize(units);
        // Copied into a char16_t buffer first, because the text can start at an odd address.
        std::memcpy(Wide.data(), text, units * 2);
        Common::Utf16ToUtf8(out, Wide.data(), units);
    }
    // Set again for each name, since filling the string may have moved its buffer. The hash is
    // cleared so that the previous name's hash doesn't stay with the new text.
    Name.Text = out.c_str();
    Name.Hash = 0;
    // Advances by the full count: with 5 bytes, two characters are used and the fifth is passed
    // over.
    position = at + count;
}

// A value entry at the position: false (nothing consumed) when the byte there is not a value
// type; a payload running past the end raises at the entry.
bool BlobWalkingRoute::ReadValue(size_t& position) {
    const size_t entry = position;
    const uint8_t type = Data[position];
    size_t at = position + 1;
    switch (type) {
    case 0x00:
        Builder.Nil();
        break;
    case 0x01:
        Need(at, 1, entry);
        // Any nonzero byte reads as true, though the writer emits just 0 or 1.
        Builder.Bool(Data[at] != 0);
        at += 1;
        break;
#define POR_READ_SCALAR(T, K, N)              \
    case K:                                   \
        Need(at, sizeof(T), entry);           \
        Builder.N(Load<T>(Data + at));        \
        at += sizeof(T);                      \
        break;
        // Each case checks the payload size before loading, and the type bytes mirror the writer's
        // list.
        POR_READ_SCALAR(uint8_t, 0x02, UInt8)
        POR_READ_SCALAR(int8_t, 0x03, Int8)
        POR_READ_SCALAR(uint16_t, 0x04, UInt16)
        POR_READ_SCALAR(int16_t, 0x05, Int16)
        POR_READ_SCALAR(uint32_t, 0x06, UInt32)
        POR_READ_SCALAR(int32_t, 0x07, Int32)
        POR_READ_SCALAR(uint64_t, 0x08, UInt64)
        POR_READ_SCALAR(int64_t, 0x09, Int64)
#undef POR_READ_SCALAR
    case 0x0A:
        Need(at, 8, entry);
        Builder.Double(std::bit_cast<double>(Load<uint64_t>(Data + at)));
        at += 8;
        break;
    case 0x0B: {
        const uint32_t count = ReadCount(at, entry);
        Bytes.assign(Data + at, Data + at + count);
        Builder.Blob(Bytes);
        at += count;
        break;
    }
    case 0x0C: {
        // One check covers the four fields, which lie at offsets 0, 4, 6 and 8.
        Need(at, 16, entry);
        Common::Guid guid;
        guid.Data1 = Load<uint32_t>(Data + at);
        guid.Data2 = Load<uint16_t>(Data + at + 4);
        guid.Data3 = Load<uint16_t>(Data + at + 6);
        std::memcpy(guid.Data4, Data + at + 8, sizeof guid.Data4);
        Builder.Guid(guid);
        at += 16;
        break;
    }
    case 0x0D: {
        const uint32_t count = ReadCount(at, entry);
        // An odd last byte is left out of the text but still skipped below. Unlike a name, the
        // string isn't cut at a NUL.
        Text.resize(count / 2);
        std::memcpy(Text.data(), Data + at, (count / 2) * 2);
        Builder.String(Text);
        at += count;
        break;
    }
    case 0x0E: {
        // A count of zero, which the writer emits for an empty serialized form, bypasses the
        // whole-bytes check and goes straight to the deserializer.
        const uint32_t count = ReadCount(at, entry);
        // A damaged error would read back as another one: the image is corrupted there.
        if (count != 0 && !Common::IsWholeErrorBytes(Data + at, count))
            throw CorruptedAt{entry};
        Builder.Error(Common::DeserializeStoredError(Data + at, count));
        at += count;
        break;
    }
    default:
        return false;
    }
    // The caller's position moves only after the builder has accepted the value.
    position = at;
    return true;
}

void BlobWalkingRoute::RaiseCorrupted(size_t position, const Common::Error* cause,
                                      Common::LineTag tag) const {
    static constexpr char16_t Digits[] = u"0123456789abcdef";
    Common::String hex;
    // The message holds the entire input as two hex digits per byte, 0x4F giving "4f", so its
    // length grows with the blob.
    hex.reserve(Size * 2);
    for (size_t i = 0; i < Size; ++i) {
        hex.push_back(Digits[Data[i] >> 4]);
        hex.push_back(Digits[Data[i] & 0x0F]);
    }
    char number[24];
    std::snprintf(number, sizeof number, "%llu", static_cast<unsigned long long>(position));
    Common::Error error = Common::MakeTraceLevelError(
        ErrorCode::BlobCorrupted,
        Common::FormatPlaceholders(
            Common::String(Common::LocalizeMessage(
                u"POR: Unit object '{0}' is corrupted at position '{1}'.")),
            hex, Common::FromUtf8(number)),
        1, tag);
    if (cause)
        error.SetSubError(*cause);
    Common::ThrowError(error);
}

}  // namespace

Construction::UnitPtr UnitFromBlobBytes(const uint8_t* data, size_t size,
                                        Construction::UnitFactory& factory) {
    UnitAccumulator builder(&factory);
    BlobWalkingRoute route(data, size, builder);
    // Must finish before the result is taken, as it throws unless everything opened was closed. On
    // a throw the builder's destructor destroys the partly built units.
    route.Follow();
    return builder.TakeResult();
}

Construction::UnitPtr UnitFromBlob(const std::vector<uint8_t>& blob,
                                   Construction::UnitFactory& factory) {
    // An empty blob stands for no unit and gives null, not an error.
    if (blob.empty())
        return nullptr;
    return UnitFromBlobBytes(blob.data(), blob.size(), factory);
}

}  // namespace Por::Util
