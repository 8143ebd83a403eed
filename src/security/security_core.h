#pragma once
// The security core: the process's security state behind a narrow C-style surface. Tokens come
// from providers behind Security::AbstractToken and reach clients wrapped in reference-counted
// Security::TokenObject records. Every entry point returns 0 or -1; a failure is kept as the
// calling thread's last error (fetched with SecurityCoreGetLastError on that same thread before
// its next entry call). Records may be shared across threads (atomic counts); impersonation and
// the last error are per thread; initialisation is serialised by the core's own lock.
#include "common/error.h"
#include "common/non_copyable.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Scrambler::Impl {
class SessionalStorage;
}

namespace Security {

// Initialises OpenSSL once, without the exit handler it would otherwise register (this library
// makes the call before main). That handler frees the process's OpenSSL state at exit and with it
// the key through which each thread's own state (its error queue) is freed when the thread ends:
// a pool thread that ends after it (the pool ends its threads late in the exit) left that state
// behind. Without it every thread frees its own state when it ends, and what the process holds
// goes with the process.
void InitializeOpenSslLibrary();

// Token flag bits (TokenObject::Flags, AbstractToken::GetFlags).
inline constexpr uint32_t TokenFlagExternal = 1u;  // managed by an external identity provider
inline constexpr uint32_t TokenFlagProcess = 2u;   // the process's own identity
// Bits 3, 4 and 5 (8, 16, 32) are privileges granted to the superuser only.

// View kinds of SecurityCoreQueryTokenView.
inline constexpr int TokenViewKind1 = 1;
inline constexpr int TokenViewExternal = 2;
inline constexpr int TokenViewPosix = 3;

// The user and group IDs of a POSIX token (view kind 3).
struct PosixView {
    uint32_t uid = 0;
    uint32_t gid = 0;
};

// A byte range owned by an external token, valid while the token lives (view kind 2).
struct ExternalView {
    const char* data = nullptr;
    size_t size = 0;
};

// One token of some provider. Immutable once made; the texts it returns stay valid while it
// lives.
class AbstractToken : public Common::NonCopyable {
public:
    virtual uint8_t GetType() const = 0;
    virtual const char16_t* GetIdentity() const = 0;
    virtual const char16_t* GetName() const = 0;
    virtual uint32_t GetFlags() const = 0;
    // 1 member, 0 not a member; -2 when the token type cannot tell.
    virtual int CheckGroupMembership(const char16_t* group) const { return -2; }
    // Each view writes its record to out and answers true, or answers false when the token has
    // no view of that kind.
    virtual bool QueryViewKind1(void* out) const { return false; }
    virtual bool QueryExternalView(ExternalView* out) const { return false; }
    virtual bool QueryPosixView(PosixView* out) const { return false; }
};

// The reference-counted record handed to clients. Every field but RefCount is fixed at
// creation; Identity and Name point into the owned token. The decrement that brings RefCount to
// 0 deletes the token, then the record.
struct TokenObject {
    uint8_t Type = 0;
    uint64_t QueryTag = 0;
    const char16_t* Identity = nullptr;
    const char16_t* Name = nullptr;
    uint32_t Flags = 0;
    int32_t Extra = 0;
    int64_t RefCount = 0;
    std::unique_ptr<AbstractToken> Token;
};

// Atomic reference counting of records; release of null does nothing.
void AddTokenReference(TokenObject* record);
void ReleaseTokenReference(TokenObject* record);

// A provider of externally managed tokens, told when a thread starts or stops impersonating one
// of its tokens. A returned error other than success refuses the change.
class ExtIdentityProvider : public Common::NonCopyable {
public:
    virtual Common::Error OnImpersonationSet(AbstractToken* token) = 0;
    virtual Common::Error OnImpersonationRemoved(AbstractToken* token) = 0;
};

// Registers (or, with null, removes) the provider for a token type. Nothing in the tool
// registers one; tokens with the external flag are refused while none is registered.
void SetExtIdentityProvider(uint8_t type, std::shared_ptr<ExtIdentityProvider> provider);

// Operations inside the core. They raise Common::Error (module 0x026A); the entry points below
// turn that into -1 and the thread's last error.
void InitializeCore(uint64_t queryTag);
// A new record for the token (RefCount 1, the caller's reference).
TokenObject* MakeTokenObject(uint64_t queryTag, int32_t extra, std::unique_ptr<AbstractToken> token);
// The record after taking a reference (NewReference) or without one (BorrowedReference); null
// raises 0x26A0001.
TokenObject* NewReference(TokenObject* record);
TokenObject* BorrowedReference(TokenObject* record);
void QueryTokenView(TokenObject* record, int kind, void* out);
void ImpersonateCurrentThread(TokenObject* record);
void RevertCurrentThread();
std::shared_ptr<ExtIdentityProvider> GetExtIdentityProvider(uint8_t type);
void OnExternalImpersonationSet(TokenObject* record);
void OnExternalImpersonationRemoved(TokenObject* record);
// The calling thread's impersonation record: a new reference, or null.
TokenObject* GetThreadToken();
// Stores a new reference to record (or none) in the calling thread's slot, dropping the old one.
void SetThreadToken(TokenObject* record);
// Takes the calling thread's record (its reference passes to the caller) and empties the slot.
TokenObject* TakeThreadToken();
void SetCoreLastError(const Common::Error& error);
// Hands over the thread's last error in the byte form (new[] array, freed by the receiver with
// delete[]) and resets it; leaves data and size untouched when the last error is success.
void TakeCoreLastError(uint8_t** data, uint32_t* size);
// "0x" and the tag in lower-case hexadecimal ("0x%llx").
std::string FormatQueryTag(uint64_t queryTag);

namespace Detail {
// The scrambler state made by initialisation (the storage through its weak observer, null
// before the first initialisation, and the 32-byte table); nothing in the tool reads them.
std::shared_ptr<Scrambler::Impl::SessionalStorage> GetScramblerStorage();
const uint8_t* GetScramblerTable();
}  // namespace Detail

}  // namespace Security

// The entry points. Each returns 0 on success and -1 on failure (the error kept as the calling
// thread's last error); out parameters receive a reference of their own.
int SecurityCoreInitialize(uint64_t queryTag);
void SecurityCoreGetLastError(uint8_t** data, uint32_t* size);
int SecurityCoreQueryProcessToken(uint64_t queryTag, Security::TokenObject** out);
int SecurityCoreQueryThreadToken(uint64_t queryTag, Security::TokenObject** out);
int SecurityCoreQueryTokenView(Security::TokenObject* record, int kind, void* out);
int SecurityCoreImpersonate(Security::TokenObject* record);
int SecurityCoreRevertImpersonation();
int SecurityCoreCheckGroupMembership(Security::TokenObject* record, const char16_t* group,
                                     int* answer);
