// Error values and the record kinds of the platform layer: plain, narrow-text, UTF-16-text,
// trace-level and POSIX records, the shared fallback record and the reference counting that
// every kind relies on.
#include "common/error.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace Common {
namespace {

constexpr uint32_t HeaderSize = 72;         // plain and POSIX kinds
constexpr uint32_t MessageHeaderSize = 80;  // kinds with a MessageRef at 72
constexpr uint32_t TraceLevelOffset = 80;   // trace-level kind: level at 80, message from 88
constexpr uint32_t TraceLevelTextOffset = 88;
constexpr uint32_t PosixCode = 0xFFF1;
constexpr uint32_t FallbackCode = 0xFFF2;

thread_local unsigned FailingAllocations = 0;

// Every record block comes from here, so that the testing seam reaches all kinds.
char* AllocateBlock(size_t size) noexcept {
    if (FailingAllocations != 0) {
        --FailingAllocations;
        return nullptr;
    }
    try {
        return new char[size];
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

ErrorInfo* BlockAt(char* block) { return reinterpret_cast<ErrorInfo*>(block); }
const char* BytesOf(const ErrorInfo* record) { return reinterpret_cast<const char*>(record); }
char* BytesOf(ErrorInfo* record) { return reinterpret_cast<char*>(record); }

// Narrow messages come from UTF-8 sources (databases, the C library in a UTF-8 locale); text
// that is not well-formed UTF-8 is taken byte by byte as Latin-1 instead.
void NarrowMessage(const ErrorInfo* record, String& out) {
    out.clear();
    uint64_t ref = record->GetMessageRef();
    if (ref == 0)
        return;
    const char* text = BytesOf(record) + ref;
    if (Utf8ToUtf16(out, text))
        return;
    out.clear();
    for (; *text; ++text)
        out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
}

uint64_t TraceLevelNumberParameter(const ErrorInfo* record, const char* name) {
    if (name == nullptr || std::strcmp(name, "TraceLevel") != 0)
        return 0;
    uint64_t level;
    std::memcpy(&level, BytesOf(record) + TraceLevelOffset, sizeof level);
    return level;
}

const char* TraceLevelParameterList(const ErrorInfo*) { return "TraceLevel,$module"; }

// A clone copies the block except RefCount, which other holders may be changing meanwhile.
void CopyAfterCount(char* block, const ErrorInfo* record, size_t size) {
    constexpr size_t skip = sizeof record->RefCount;
    std::memcpy(block + skip, BytesOf(record) + skip, size - skip);
}

// POSIX records keep the errno value in the Size field; the block is always 72 bytes.
int PosixErrno(const ErrorInfo* record) { return static_cast<int>(record->Size); }

ErrorInfo* PosixClone(const ErrorInfo* record) {
    char* block = AllocateBlock(HeaderSize);
    if (block == nullptr)
        return nullptr;
    CopyAfterCount(block, record, HeaderSize);
    ErrorInfo* clone = BlockAt(block);
    clone->RefCount = 1;
    clone->SubError = nullptr;
    return clone;
}

// strerror_r comes in two flavours; both lead to the text here.
[[maybe_unused]] const char* StrerrorText(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char* StrerrorText(const char* result, const char*) { return result; }

// The C library's text, widened through the current locale as wide characters and stored one
// unit per character; empty when there is no text or it does not convert.
void PosixMessage(const ErrorInfo* record, String& out) {
    out.clear();
    char buffer[256];
    buffer[0] = '\0';
    const char* text = StrerrorText(strerror_r(PosixErrno(record), buffer, sizeof buffer), buffer);
    if (text == nullptr || *text == '\0')
        return;
    wchar_t wide[512];
    int count = std::swprintf(wide, sizeof wide / sizeof wide[0], L"%s", text);
    if (count <= 0)
        return;
    for (int i = 0; i < count; ++i)
        out.push_back(static_cast<char16_t>(wide[i]));
}

uint64_t PosixNumberParameter(const ErrorInfo* record, const char* name) {
    if (name == nullptr || std::strcmp(name, "code") != 0)
        return 0;
    return static_cast<uint32_t>(PosixErrno(record));
}

const char* PosixParameterList(const ErrorInfo*) { return "code,$module"; }

constexpr ErrorInfoOps PlainOps = {
    ErrorInfo::DefaultDestroy,           ErrorInfo::DefaultClone,
    ErrorInfo::NoMessage,                ErrorInfo::DefaultGetNumberParameter,
    ErrorInfo::DefaultGetTextParameter,  ErrorInfo::DefaultGetText16Parameter,
    ErrorInfo::DefaultGetParameterList,
};
constexpr ErrorInfoOps NarrowTextOps = {
    ErrorInfo::DefaultDestroy,           ErrorInfo::DefaultClone,
    NarrowMessage,                       ErrorInfo::DefaultGetNumberParameter,
    ErrorInfo::DefaultGetTextParameter,  ErrorInfo::DefaultGetText16Parameter,
    ErrorInfo::DefaultGetParameterList,
};
constexpr ErrorInfoOps WideTextOps = {
    ErrorInfo::DefaultDestroy,           ErrorInfo::DefaultClone,
    ErrorInfo::GetText16Message,         ErrorInfo::DefaultGetNumberParameter,
    ErrorInfo::DefaultGetTextParameter,  ErrorInfo::DefaultGetText16Parameter,
    ErrorInfo::DefaultGetParameterList,
};
constexpr ErrorInfoOps TraceLevelOps = {
    ErrorInfo::DefaultDestroy,           ErrorInfo::DefaultClone,
    ErrorInfo::GetText16Message,         TraceLevelNumberParameter,
    ErrorInfo::DefaultGetTextParameter,  ErrorInfo::DefaultGetText16Parameter,
    TraceLevelParameterList,
};
constexpr ErrorInfoOps PosixOps = {
    ErrorInfo::DefaultDestroy,           PosixClone,
    PosixMessage,                        PosixNumberParameter,
    ErrorInfo::DefaultGetTextParameter,  ErrorInfo::DefaultGetText16Parameter,
    PosixParameterList,
};

// Shared by every raise that cannot allocate; its first reference is never given up, so it is
// never destroyed.
constinit ErrorInfo Fallback = {1,       FallbackCode, 0, nullptr, &PlainOps, 0, nullptr,
                                nullptr, 0,            0, HeaderSize, 0};

// A raise of a kind with a message: the block holds the header, MessageRef and the text.
template <typename Char>
ErrorInfo* NewTextRecord(uint32_t code, const Char* text, const ErrorInfoOps* ops,
                         const LineTag& tag) {
    if (text == nullptr)
        return ErrorInfo::Allocate(MessageHeaderSize, code, ops, tag);
    size_t bytes = (std::char_traits<Char>::length(text) + 1) * sizeof(Char);
    if (bytes > UINT32_MAX - MessageHeaderSize)
        return nullptr;
    ErrorInfo* record =
        ErrorInfo::Allocate(static_cast<uint32_t>(MessageHeaderSize + bytes), code, ops, tag);
    if (record != nullptr) {
        record->SetMessageRef(MessageHeaderSize);
        std::memcpy(BytesOf(record) + MessageHeaderSize, text, bytes);
    }
    return record;
}

}  // namespace

namespace Detail {
void FailErrorRecordAllocations(unsigned count) { FailingAllocations = count; }
}  // namespace Detail

// ---- ErrorInfo ----

void ErrorInfo::Release(ErrorInfo* record) {
    while (record != nullptr) {
        if (__atomic_fetch_sub(&record->RefCount, 1, __ATOMIC_ACQ_REL) != 1)
            return;
        if (record == &Fallback)
            return;
        ErrorInfo* next = record->SubError;
        record->Ops->Destroy(record);
        record = next;
    }
}

ErrorInfo* ErrorInfo::GetFallback() { return &Fallback; }

ErrorInfo* ErrorInfo::Allocate(uint32_t size, uint32_t code, const ErrorInfoOps* ops,
                               const LineTag& tag) noexcept {
    if (size < HeaderSize)
        return nullptr;
    char* block = AllocateBlock(size);
    if (block == nullptr)
        return nullptr;
    std::memset(block, 0, size < MessageHeaderSize ? size : MessageHeaderSize);
    ErrorInfo* record = BlockAt(block);
    record->RefCount = 0;
    record->Code = code;
    record->SubError = nullptr;
    record->Ops = ops;
    record->Tag = tag.Tag;
    record->File = tag.File;
    record->Function = tag.Function;
    record->Line = tag.Line;
    record->Size = size;
    return record;
}

uint64_t ErrorInfo::GetMessageRef() const {
    uint64_t ref;
    std::memcpy(&ref, BytesOf(this) + HeaderSize, sizeof ref);
    return ref;
}

void ErrorInfo::SetMessageRef(uint64_t offset) {
    std::memcpy(BytesOf(this) + HeaderSize, &offset, sizeof offset);
}

void ErrorInfo::DefaultDestroy(ErrorInfo* record) { delete[] BytesOf(record); }

ErrorInfo* ErrorInfo::DefaultClone(const ErrorInfo* record) {
    char* block = AllocateBlock(record->Size);
    if (block == nullptr)
        return nullptr;
    CopyAfterCount(block, record, record->Size);
    ErrorInfo* clone = BlockAt(block);
    clone->RefCount = 1;
    clone->SubError = nullptr;
    return clone;
}

void ErrorInfo::GetText16Message(const ErrorInfo* record, String& out) {
    uint64_t ref = record->GetMessageRef();
    if (ref == 0)
        out.clear();
    else
        out.assign(reinterpret_cast<const char16_t*>(BytesOf(record) + ref));
}

void ErrorInfo::NoMessage(const ErrorInfo*, String& out) { out.clear(); }

uint64_t ErrorInfo::DefaultGetNumberParameter(const ErrorInfo*, const char*) { return 0; }

const char* ErrorInfo::DefaultGetTextParameter(const ErrorInfo*, const char* name) {
    return name != nullptr && std::strcmp(name, "$module") == 0 ? ModuleTag : nullptr;
}

const char16_t* ErrorInfo::DefaultGetText16Parameter(const ErrorInfo*, const char*) {
    return nullptr;
}

const char* ErrorInfo::DefaultGetParameterList(const ErrorInfo*) { return "$module"; }

// ---- Error ----

constinit const Error Success;

namespace {
// Makes a new record (count 0) the value's head; a missing record means the allocation failed.
ErrorInfo* OrFallback(ErrorInfo* record) { return record != nullptr ? record : &Fallback; }
}  // namespace

Error::Error(uint32_t code, LineTag tag) {
    if (code == 0)
        return;
    Info = OrFallback(ErrorInfo::Allocate(HeaderSize, code, &PlainOps, tag));
    Info->AddRef();
}

Error::Error(uint32_t code, const char* text, LineTag tag) {
    if (code == 0)
        return;
    Info = OrFallback(NewTextRecord(code, text, &NarrowTextOps, tag));
    Info->AddRef();
}

Error::Error(uint32_t code, const char16_t* text, LineTag tag) {
    if (code == 0)
        return;
    Info = OrFallback(NewTextRecord(code, text, &WideTextOps, tag));
    Info->AddRef();
}

Error::Error(ErrorInfo* record) noexcept : Info(record) {
    if (Info != nullptr)
        Info->AddRef();
}

Error::Error(const Error& other) noexcept : Info(other.Info) {
    if (Info != nullptr)
        Info->AddRef();
}

Error::Error(Error&& other) noexcept : Info(other.Info) { other.Info = nullptr; }

Error& Error::operator=(const Error& other) noexcept {
    ErrorInfo* incoming = other.Info;
    if (incoming != nullptr)
        incoming->AddRef();
    ErrorInfo::Release(Info);
    Info = incoming;
    return *this;
}

Error& Error::operator=(Error&& other) noexcept {
    if (this != &other) {
        ErrorInfo::Release(Info);
        Info = other.Info;
        other.Info = nullptr;
    }
    return *this;
}

Error::~Error() { ErrorInfo::Release(Info); }

void Error::DummyVirtualMethod() {}

String Error::GetMessage() const {
    String message;
    if (Info != nullptr)
        Info->Ops->GetMessage(Info, message);
    return message;
}

namespace {
// Attaches a cause whose link reference the caller already took. A head that only this value
// holds is changed in place; a shared one is cloned so that the other holders keep their chain.
void AttachCause(ErrorInfo*& head, ErrorInfo* cause) {
    if (head == nullptr) {
        head = cause;
        return;
    }
    if (head != &Fallback && __atomic_load_n(&head->RefCount, __ATOMIC_ACQUIRE) == 1) {
        ErrorInfo* old = head->SubError;
        head->SubError = cause;
        ErrorInfo::Release(old);
        return;
    }
    ErrorInfo* clone = head->Ops->Clone(head);
    if (clone == nullptr) {
        ErrorInfo::Release(cause);
        return;
    }
    clone->SubError = cause;
    ErrorInfo::Release(head);
    head = clone;
}
}  // namespace

Error& Error::SetSubError(const Error& cause) {
    if (cause.Info != nullptr)
        cause.Info->AddRef();
    AttachCause(Info, cause.Info);
    return *this;
}

Error& Error::AddPosixError(int err, LineTag tag) {
    ErrorInfo* posix = ErrorInfo::Allocate(HeaderSize, PosixCode, &PosixOps, tag);
    if (posix != nullptr)
        posix->Size = static_cast<uint32_t>(err);
    else
        posix = &Fallback;
    posix->AddRef();  // the link
    posix->AddRef();  // held here until attached
    AttachCause(Info, posix);
    ErrorInfo::Release(posix);
    return *this;
}

Error& Error::AddPosixError(int err) { return AddPosixError(err, COMMON_LINE_TAG); }

void ThrowError(const Error& error) { throw Error(error); }

Error MakeTraceLevelError(uint32_t code, const char16_t* text, uint64_t traceLevel, LineTag tag) {
    if (code == 0)
        return Error();
    ErrorInfo* record = nullptr;
    size_t bytes = text != nullptr ? (std::char_traits<char16_t>::length(text) + 1) * 2 : 0;
    if (bytes <= UINT32_MAX - TraceLevelTextOffset)
        record = ErrorInfo::Allocate(static_cast<uint32_t>(TraceLevelTextOffset + bytes), code,
                                     &TraceLevelOps, tag);
    if (record != nullptr) {
        std::memcpy(BytesOf(record) + TraceLevelOffset, &traceLevel, sizeof traceLevel);
        if (text != nullptr) {
            record->SetMessageRef(TraceLevelTextOffset);
            std::memcpy(BytesOf(record) + TraceLevelTextOffset, text, bytes);
        }
    }
    return Error(OrFallback(record));
}

}  // namespace Common
