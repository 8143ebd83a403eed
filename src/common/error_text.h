#pragma once
// The two renderings of an error chain. The text form is what a person reads: one block per
// record, head first, with code, message, raise site and parameters. The byte form carries a
// chain through blobs, tuples and packets and is read back as records with every parameter
// stored in the block. All functions only read the records they are given and may run on any
// thread; the intern pool has its own lock.
#include "common/error.h"
#include "common/non_copyable.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Common {

// "Success" for a value without record; otherwise the head's block and, after "\n|", the block
// of each further record of the chain.
String ErrorToText16(const Error& error);

// The block of the value's head record: "Error 0x<code>: <message>" (or "\n| error ..." when not
// first), then "\n| " lines for the trace level (0xFF: none), the channel (null or empty: none),
// line tag, file:line, function and each listed parameter. Line feeds inside messages and
// values continue as "\n| ".
String ErrorRecordToText16(const Error& error, bool first, uint8_t traceLevel = 0xFF,
                           const char* channel = nullptr);

// The byte form (multi-byte numbers little-endian, no alignment):
//   version   1 byte, 0x01; then one record block per record, head first
//   record    code (4), Tag (8), message as UTF-8 and a 0 byte, parameter entries, 0x00
//   entry     name and a 0 byte, kind byte, value:
//               'A' narrow text and a 0 byte, 'W' UTF-16 text as UTF-8 and a 0 byte,
//               'N' unsigned 64-bit (8 bytes)
// Entries: every name of the record's parameter list ("$module" included), then "$file" (A),
// "$func" (A) and "$line" (N) for the raise site when present. Success is the version byte
// alone. The array is allocated with new[] and freed by the caller with delete[].
uint8_t* SerializeError(const Error& error, uint32_t& size);

// What DeserializeError keeps of a chain, whoever wrote the bytes: at most this many records,
// read from at most this many bytes after the version byte. What the chain is read into is
// bounded by these, not by the size of the bytes.
inline constexpr size_t MaxReadErrorRecords = 64;
inline constexpr size_t MaxReadErrorBytes = 64 * 1024;

// How a reader of the byte form takes the bytes of a message or of a UTF-16 text ('W'): into
// out, false when they are no text it keeps (the record is malformed then). Without one, only
// UTF-8 (lone surrogates in their three-byte form included) is a text, read as it is.
using ErrorTextReader = bool (*)(String& out, std::string_view bytes);

// Rebuilds a chain written by SerializeError. Bytes that are not that form give success (size
// 0, wrong version, under 13 bytes, first code 0); a malformed record ends the chain before
// it (a record of more than 64 parameters counts as malformed), and a malformed first record
// gives a plain record with its code and tag. A chain beyond
// the bounds above ends with the last record that fits them (a first record that does not fit
// is kept as its code and tag), and that record answers the text parameter "cut", one line
// saying how many bytes were not read. A raise site whose file or function text is longer
// than 256 bytes, or that the intern pool would keep beyond 4,096 texts, is left out. Never
// reads outside data[0, size). Texts are read by readText when one is given. Allocation
// failure throws std::bad_alloc.
Error DeserializeError(const void* data, uint32_t size, ErrorTextReader readText = nullptr);

// Rebuilds a chain written by SerializeError as DeserializeError does, but whole: every record,
// raise site and parameter, whatever their number and length. For values the tool keeps and
// copies (an error held in a store or in an object), which must read back as they were
// written; what it holds grows with the size of the bytes, which their reader already holds.
Error DeserializeStoredError(const void* data, uint32_t size);

// Whether the bytes start the way SerializeError writes them: the version byte alone (success),
// or the version byte and a first record that parses, however many entries it has (DeserializeError
// keeps one of more than 64 as its code and tag) (or a first record with a code that is
// longer than the bytes DeserializeError reads). DeserializeError reads anything else as
// success or as a bare record; readers that must not take damaged data for success ask here,
// with the readText they read the chain by.
bool IsWellFormedErrorBytes(const void* data, uint32_t size, ErrorTextReader readText = nullptr);

// Whether the bytes are a whole chain as SerializeError writes it: the version byte alone
// (success), or the version byte and records that each parse (however many entries they have)
// and end exactly where the bytes end. A kept value that is not (cut short, garbled, with bytes
// after its last record) is damaged: DeserializeStoredError would read it as another error.
bool IsWholeErrorBytes(const void* data, uint32_t size);

// The process-wide copy of a narrow text (null for null), kept until the process ends; read-back
// records point their File and Function at these copies.
const char* InternText(const char* text);

// The intern copy of a raise-site text read from bytes another process wrote (null for null):
// null when it is longer than 256 bytes or when the pool already keeps 4,096 such texts, so
// that a peer's many or long texts are never kept for good.
const char* InternReadSiteText(const char* text);

// A byte sink for writers of binary forms; one writer at a time.
class Buffer : public NonCopyable {
public:
    // Appends the bytes, or that many zero bytes when data is null; false when they cannot be
    // taken (nothing is appended then).
    virtual bool Append(const void* data, size_t length) = 0;
    // Overwrites bytes already appended; a range beyond the appended bytes writes nothing.
    virtual void WriteAt(size_t offset, const void* data, size_t length) = 0;
    virtual size_t GetSize() const = 0;
};

// A Buffer over one growable array (grows to the larger of the need and 1.5 times its
// capacity). Append fails only when the content would pass 4 GiB - 1, the limit of the sizes
// that byte forms carry.
class DynamicBuffer final : public Buffer {
public:
    DynamicBuffer() = default;
    ~DynamicBuffer() override;
    bool Append(const void* data, size_t length) override;
    void WriteAt(size_t offset, const void* data, size_t length) override;
    size_t GetSize() const override { return Length; }
    // Hands the array (new[], at least size bytes; null when empty) to the caller and leaves
    // the buffer empty.
    uint8_t* Detach(uint32_t& size);

private:
    uint8_t* Data = nullptr;
    size_t Length = 0;
    size_t Capacity = 0;
};

}  // namespace Common
