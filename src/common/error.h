#pragma once
// Common::Error is the one failure value of the system: a small handle to a shared,
// reference-counted record (Common::ErrorInfo) holding a 32-bit code (module << 16 | number), the
// raise site, an optional message, named parameters and a cause chain. No record means success.
// Thrown as an exception inside a layer, returned by value across interfaces. Copies share the
// record (atomic count); one value must not be changed from two threads at once, but values that
// share a record may be copied and destroyed on different threads.
#include "common/string.h"

#include <cstddef>
#include <cstdint>

namespace Common {

// The raise site passed by value to every error constructor. Tag is a per-source-file constant
// plus the line number; File and Function are static texts, not owned.
struct LineTag {
    uint64_t Tag = 0;
    const char* File = nullptr;
    const char* Function = nullptr;
    uint32_t Line = 0;
};

namespace Detail {
// FNV-1a of the source path, with the low 20 bits left free for the line number.
constexpr uint64_t FileTag(const char* path) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (; *path; ++path)
        hash = (hash ^ static_cast<unsigned char>(*path)) * 0x100000001b3ull;
    return hash & ~0xFFFFFull;
}
template <uint64_t V>
inline constexpr uint64_t ConstantTag = V;
}  // namespace Detail

}  // namespace Common

// The LineTag of the current source line.
#define COMMON_LINE_TAG                                                                        \
    (::Common::LineTag{::Common::Detail::ConstantTag<::Common::Detail::FileTag(__FILE__)> +    \
                           static_cast<uint64_t>(__LINE__),                                    \
                       __FILE__, __func__, static_cast<uint32_t>(__LINE__)})

namespace Common {

struct ErrorInfo;

// The operation table of a record kind; every kind (also those defined in other layers for
// their own named parameters) supplies all seven.
struct ErrorInfoOps {
    void (*Destroy)(ErrorInfo* record);              // frees the block, not SubError
    ErrorInfo* (*Clone)(const ErrorInfo* record);    // byte copy, count 1, no SubError; null on failure
    void (*GetMessage)(const ErrorInfo* record, String& out);
    uint64_t (*GetNumberParameter)(const ErrorInfo* record, const char* name);
    const char* (*GetTextParameter)(const ErrorInfo* record, const char* name);
    const char16_t* (*GetText16Parameter)(const ErrorInfo* record, const char* name);
    const char* (*GetParameterList)(const ErrorInfo* record);  // "a,b,$module"
};

// The fixed 72-byte header every record block starts with (little-endian host layout); message
// kinds continue with a 64-bit MessageRef at offset 72 and their data from offset 80. Blocks are
// cloned by copying Size bytes and refer to their own data by offset, so the layout is fixed.
//   0  RefCount  signed 64-bit, changed only atomically
//   8  Code      never 0 in a record
//  12  Origin    where the record came from (ErrorOrigin); 0 for a record raised here
//  16  SubError  next record of the cause chain (one reference held), or null
//  24  Ops       operation table of the kind
//  32  Tag, 40 File, 48 Function, 56 Line   from the LineTag
//  64  Size      length of the block (the POSIX kind keeps errno here)
struct ErrorInfo {
    int64_t RefCount;
    uint32_t Code;
    uint32_t Origin;
    ErrorInfo* SubError;
    const ErrorInfoOps* Ops;
    uint64_t Tag;
    const char* File;
    const char* Function;
    uint32_t Line;
    uint32_t Unused60;
    uint32_t Size;
    uint32_t Unused68;

    void AddRef() { __atomic_add_fetch(&RefCount, 1, __ATOMIC_RELAXED); }
    // Drops one reference; a record whose count reaches 0 is destroyed and the walk continues
    // with its cause. Null does nothing.
    static void Release(ErrorInfo* record);
    // The shared record (code 0xFFF2) used when a record cannot be allocated.
    static ErrorInfo* GetFallback();

    // For kinds defined elsewhere: a new block of size bytes (at least 72) with the header
    // written (RefCount 0, no SubError, Size = size, MessageRef 0 when the block has one); the
    // kind data is the caller's to fill. Null when it cannot be allocated (the caller then takes
    // GetFallback()). Wrap the record with Error(record), which takes its first reference.
    static ErrorInfo* Allocate(uint32_t size, uint32_t code, const ErrorInfoOps* ops,
                               const LineTag& tag) noexcept;
    // MessageRef at offset 72 of message kinds: 0 or the offset of the message in the block.
    uint64_t GetMessageRef() const;
    void SetMessageRef(uint64_t offset);

    // Building blocks for operation tables.
    static void DefaultDestroy(ErrorInfo* record);           // array delete of the block
    static ErrorInfo* DefaultClone(const ErrorInfo* record);  // byte copy of Size bytes
    static void GetText16Message(const ErrorInfo* record, String& out);  // UTF-16 at MessageRef
    static void NoMessage(const ErrorInfo* record, String& out);         // always empty
    static uint64_t DefaultGetNumberParameter(const ErrorInfo* record, const char* name);  // 0
    // The module tag for "$module", null for every other name.
    static const char* DefaultGetTextParameter(const ErrorInfo* record, const char* name);
    static const char16_t* DefaultGetText16Parameter(const ErrorInfo* record, const char* name);
    static const char* DefaultGetParameterList(const ErrorInfo* record);  // "$module"
};
static_assert(sizeof(ErrorInfo) == 72 && offsetof(ErrorInfo, Code) == 8 &&
                  offsetof(ErrorInfo, SubError) == 16 && offsetof(ErrorInfo, Line) == 56 &&
                  offsetof(ErrorInfo, Size) == 64,
              "error record header layout");

// Where a record came from. A chain a peer sent is data: what the tool looks for in a chain to
// tell what happened to its own links (its codes, its parameters) it looks for in the records it
// made itself only, above the first record that is not its own (FindOwnRecord, in
// common/peer_text.h). Set only where such records are made (ShowPeerError, MakePeerAnswer); a
// clone keeps it; no byte form carries it, so no peer can choose it.
enum class ErrorOrigin : uint32_t {
    Own = 0,         // raised in this process
    Peer = 1,        // a record of a chain a peer sent, as ShowPeerError rebuilt it
    PeerAnswer = 2,  // the tool's record telling a peer's answer to a call, the peer's code on it
};

// Module tag every record answers for the parameter "$module".
inline constexpr const char* ModuleTag = "merrowick_lxa64_43043";

class Error {
public:
    Error() noexcept = default;
    Error(uint32_t code, LineTag tag);
    Error(uint32_t code, const char* text, LineTag tag);
    Error(uint32_t code, const char16_t* text, LineTag tag);
    Error(uint32_t code, const String& text, LineTag tag) : Error(code, text.c_str(), tag) {}
    // Takes one more reference on an existing record (null gives success).
    explicit Error(ErrorInfo* record) noexcept;

    Error(const Error& other) noexcept;
    Error(Error&& other) noexcept;
    Error& operator=(const Error& other) noexcept;
    Error& operator=(Error&& other) noexcept;
    virtual ~Error();

    // Carries the type information of the class; never called.
    virtual void DummyVirtualMethod();

    // Makes the cause's head record the cause of this value's head (replacing any earlier
    // cause); a shared head is cloned first so other copies keep their chain.
    Error& SetSubError(const Error& cause);
    // Attaches a POSIX record (code 0xFFF1, parameter "code" = errno) as the cause.
    Error& AddPosixError(int err, LineTag tag);
    Error& AddPosixError(int err);

    uint32_t GetCode() const { return Info ? Info->Code : 0; }
    ErrorOrigin GetOrigin() const { return Info ? ErrorOrigin(Info->Origin) : ErrorOrigin::Own; }
    String GetMessage() const;
    Error GetSubError() const { return Error(Info ? Info->SubError : nullptr); }
    ErrorInfo* GetInfo() const { return Info; }
    bool IsSuccess() const { return GetCode() == 0; }

    // Compares the codes only (no record counts as 0).
    friend bool operator==(const Error& a, const Error& b) { return a.GetCode() == b.GetCode(); }
    friend bool operator!=(const Error& a, const Error& b) { return a.GetCode() != b.GetCode(); }

protected:
    ErrorInfo* Info = nullptr;
};

// The process-wide success value.
extern const Error Success;

// Throws a copy of the value (sharing its record) as an exception of type Common::Error.
[[noreturn]] void ThrowError(const Error& error);

// The hook every message literal passes through; answers its argument unchanged.
inline const char16_t* LocalizeMessage(const char16_t* text) { return text; }
inline const String& LocalizeMessage(const String& text) { return text; }

// A record of the trace-level kind: the UTF-16 message (null: none) and the trace level, answered
// as the number parameter "TraceLevel" (list "TraceLevel,$module"). Code 0 gives success; an
// allocation failure gives the fallback record.
Error MakeTraceLevelError(uint32_t code, const char16_t* text, uint64_t traceLevel, LineTag tag);
inline Error MakeTraceLevelError(uint32_t code, const String& text, uint64_t traceLevel,
                                 LineTag tag) {
    return MakeTraceLevelError(code, text.c_str(), traceLevel, tag);
}

namespace Detail {
// Testing seam: the next count record allocations of the calling thread fail as if memory ran
// out (constructors then take the fallback record, Clone answers null).
void FailErrorRecordAllocations(unsigned count);
}  // namespace Detail

// Module (high 16 bits) and number (low 16 bits) of a code.
inline constexpr uint32_t GetErrorModule(uint32_t code) { return code >> 16; }
inline constexpr uint32_t GetErrorNumber(uint32_t code) { return code & 0xFFFF; }

}  // namespace Common
