// The security core: initialisation, token records, per-thread impersonation and last error,
// external identity provider notifications, and the entry points that turn raised errors into
// -1 and the thread's last error.
#include "security/security_core.h"

#include "common/critical_section.h"
#include "common/error_text.h"
#include "common/format.h"
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "common/tls.h"
#include "security/posix_token.h"

#include <openssl/crypto.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace Scrambler::Impl {

// Per-session scrambler values keyed by session name. Made by every initialisation; nothing in
// the tool stores anything in it yet.
class SessionalStorage : public Common::NonCopyable {
public:
    Mutex Lock;
    // A shared_ptr<void> keeps the deleter of the object it was made from, so values of different
    // types can share the map and still be destroyed properly.
    std::map<std::string, std::shared_ptr<void>> Values;
};

}  // namespace Scrambler::Impl

namespace Security {
namespace {

// Process-wide state. The critical sections are usable before their constructors run.
constinit Common::CriticalSection g_initLock;
uint64_t g_initTag = 0;  // 0: not initialised; guarded by g_initLock

constinit Common::CriticalSection g_providersLock;
// The map is built on the first call, so a provider can be registered during static initialisation
// in any order. Callers hold g_providersLock while they use the returned reference.
std::map<uint8_t, std::shared_ptr<ExtIdentityProvider>>& Providers() {
    static std::map<uint8_t, std::shared_ptr<ExtIdentityProvider>> providers;
    return providers;
}

std::shared_ptr<Scrambler::Impl::SessionalStorage> g_scramblerStorage;  // under g_initLock
// Does not keep the storage alive: lock() gives null until InitializeCore has filled
// g_scramblerStorage.
std::weak_ptr<Scrambler::Impl::SessionalStorage> g_scramblerObserver;
uint8_t g_scramblerTable[32] = {};
// Seed of the scrambler table; any fixed value, the same in every build.
constexpr unsigned ScramblerSeed = 0x5EC0C0DEu;

// Per-thread state. A thread's holder is made on its first use of the slot.
struct ImpersonationHolder {
    TokenObject* Record = nullptr;  // one reference, or null when not impersonating
};

// Drops the reference the slot still holds, so a thread that ends while impersonating does not
// leak its record. Record may be null here, which the release accepts.
void CleanupImpersonation(void* value) {
    auto* holder = static_cast<ImpersonationHolder*>(value);
    ReleaseTokenReference(holder->Record);
    delete holder;
}

void CleanupLastError(void* value) { delete static_cast<Common::Error*>(value); }

Common::TlsObject g_impersonationSlot(&CleanupImpersonation);
Common::TlsObject g_lastErrorSlot(&CleanupLastError);

// The calling thread's holder, made on first use; null only when the thread's slot storage is
// gone (process exit), in which case the thread counts as not impersonating.
ImpersonationHolder* GetImpersonationHolder() {
    auto* holder = static_cast<ImpersonationHolder*>(g_impersonationSlot.Get());
    if (holder != nullptr)
        return holder;
    holder = new ImpersonationHolder;
    // When the slot refuses the pointer nothing else owns the new holder, so it is deleted here
    // and the caller gets null.
    if (!g_impersonationSlot.Set(holder)) {
        delete holder;
        return nullptr;
    }
    return holder;
}

Common::Error* GetLastErrorHolder() {
    auto* error = static_cast<Common::Error*>(g_lastErrorSlot.Get());
    if (error != nullptr)
        return error;
    error = new Common::Error;
    if (!g_lastErrorSlot.Set(error)) {
        delete error;
        return nullptr;
    }
    return error;
}

// Runs an operation of the core; a raised Common::Error becomes the thread's last error and -1.
template <typename Operation>
int RunEntry(Operation&& operation) {
    try {
        operation();
        // Success does not clear an error left by an earlier call, so callers test the return
        // value before they fetch the last error.
        return 0;
    } catch (const Common::Error& error) {
        SetCoreLastError(error);
        return -1;
    }
}

}  // namespace

void AddTokenReference(TokenObject* record) {
    // Relaxed order is enough because the caller already has a live reference, so the count cannot
    // reach 0 meanwhile and no other data is published by the increment.
    __atomic_add_fetch(&record->RefCount, 1, __ATOMIC_RELAXED);
}

void ReleaseTokenReference(TokenObject* record) {
    if (record == nullptr)
        return;
    // Release order publishes this thread's use of the record, and acquire order lets the thread
    // that reaches 0 see every other holder's use before it deletes.
    if (__atomic_sub_fetch(&record->RefCount, 1, __ATOMIC_ACQ_REL) == 0) {
        // The token goes first; Identity and Name dangle from here on, so nothing may read them
        // before the record itself is deleted.
        record->Token.reset();
        delete record;
    }
}

void SetExtIdentityProvider(uint8_t type, std::shared_ptr<ExtIdentityProvider> provider) {
    Common::CriticalSectionLock guard(g_providersLock);
    if (provider)
        Providers()[type] = std::move(provider);
    else
        Providers().erase(type);
}

std::string FormatQueryTag(uint64_t queryTag) {
    // The longest text is "0x", 16 digits and the terminator, 19 bytes in all, so 24 never
    // truncates. A tag of 255 gives "0xff" and 0 gives "0x0".
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, queryTag);
    return text;
}

void InitializeOpenSslLibrary() {
    // The static runs the call once, even when threads race here. OpenSSL honours the
    // no-exit-handler option only if it comes with the first initialisation, so this must precede
    // any other OpenSSL call.
    static const bool initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)initialized;
}

namespace {
// Before main, ahead of any other use of OpenSSL, which would register the exit handler.
[[maybe_unused]] const bool g_openSslInitialized = (InitializeOpenSslLibrary(), true);
}  // namespace

void InitializeCore(uint64_t queryTag) {
    Common::CriticalSectionLock guard(g_initLock);
    if (g_initTag != 0) {
        Common::ThrowError(Common::Error(
            0x26A0003,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(u"Security subsystem is already intialized, query tag: "
                                        u"'{0}', ititialization tag: '{1}'."),
                FormatQueryTag(queryTag), FormatQueryTag(g_initTag)),
            COMMON_LINE_TAG));
    }
    // Adds the algorithm tables to the library already set up by InitializeOpenSslLibrary, whose
    // choice about the exit handler stays in force.
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    Detail::CreatePosixSharedContext();

    g_scramblerStorage = std::make_shared<Scrambler::Impl::SessionalStorage>();
    g_scramblerObserver = g_scramblerStorage;
    // The table comes from the C library generator after a fixed reseed, so every process
    // derives the same table; the reseed also fixes what later rand() users see.
    std::srand(ScramblerSeed);
    // Keeps the low eight bits of each number: 0x1234 would give 0x34.
    for (uint8_t& value : g_scramblerTable)
        value = static_cast<uint8_t>(std::rand() & 0xFF);

    // Set last, so an initialisation that raised on the way leaves the tag at 0 and may be tried
    // again.
    g_initTag = queryTag;
}

TokenObject* MakeTokenObject(uint64_t queryTag, int32_t extra,
                             std::unique_ptr<AbstractToken> token) {
    auto* record = new TokenObject;
    record->Type = token->GetType();
    record->QueryTag = queryTag;
    // The pointers lead into the token object itself, which stays at its address when the
    // unique_ptr is moved below. They must be read before that move empties token.
    record->Identity = token->GetIdentity();
    record->Name = token->GetName();
    record->Flags = token->GetFlags();
    record->Extra = extra;
    record->RefCount = 0;
    record->Token = std::move(token);
    // Raises the count from 0 to 1, the reference the caller receives and must release.
    AddTokenReference(record);
    return record;
}

TokenObject* NewReference(TokenObject* record) {
    if (record == nullptr)
        Common::ThrowError(Common::Error(0x26A0001, COMMON_LINE_TAG));
    AddTokenReference(record);
    return record;
}

TokenObject* BorrowedReference(TokenObject* record) {
    if (record == nullptr)
        Common::ThrowError(Common::Error(0x26A0001, COMMON_LINE_TAG));
    return record;
}

void QueryTokenView(TokenObject* record, int kind, void* out) {
    AbstractToken* token = BorrowedReference(record)->Token.get();
    bool answered = false;
    // A null out, an unknown kind such as 4, and a token without the asked view all leave answered
    // false and raise the same 0x26A0005. A null record has already raised 0x26A0001.
    if (token != nullptr && out != nullptr) {
        switch (kind) {
        case TokenViewKind1:
            answered = token->QueryViewKind1(out);
            break;
        case TokenViewExternal:
            answered = token->QueryExternalView(static_cast<ExternalView*>(out));
            break;
        case TokenViewPosix:
            answered = token->QueryPosixView(static_cast<PosixView*>(out));
            break;
        default:
            break;
        }
    }
    if (!answered) {
        Common::ThrowError(Common::Error(
            0x26A0005, Common::LocalizeMessage(u"Invalid argument is passed to security API."),
            COMMON_LINE_TAG));
    }
}

void ImpersonateCurrentThread(TokenObject* record) {
    BorrowedReference(record);
    // GetThreadToken returns a reference of its own, which has to be released before raising. This
    // check precedes the process test, so an impersonated thread is refused even for the process
    // token.
    if (TokenObject* current = GetThreadToken()) {
        ReleaseTokenReference(current);
        Common::ThrowError(Common::Error(
            0x26A0009, Common::LocalizeMessage(u"Cannot impersonate already impersonated thread."),
            COMMON_LINE_TAG));
    }
    // Flags of 3 (external and process) also end here, so the provider is not told. GetThreadToken
    // keeps answering null afterwards.
    if (record->Flags & TokenFlagProcess)
        return;  // the process's own identity: nothing to record
    // A local reference keeps the record alive through the provider call. From a count of 1 it
    // goes to 2 here, 3 in SetThreadToken and back to 2 at the final release: the caller's and the
    // slot's.
    TokenObject* reference = NewReference(record);
    try {
        // The provider is asked before the slot is filled, so its refusal leaves the thread not
        // impersonating.
        if (record->Flags & TokenFlagExternal)
            OnExternalImpersonationSet(reference);
        SetThreadToken(reference);
    } catch (...) {
        ReleaseTokenReference(reference);
        throw;
    }
    ReleaseTokenReference(reference);
}

void RevertCurrentThread() {
    // The slot's reference passes to this function, which must release it on every path. Reverting
    // a thread that is not impersonating succeeds and does nothing.
    TokenObject* taken = TakeThreadToken();
    if (taken == nullptr)
        return;
    try {
        // The token must outlive the provider's call, so the reference is released only after it,
        // or in the handler when it raises.
        if (taken->Flags & TokenFlagExternal)
            OnExternalImpersonationRemoved(taken);
    } catch (...) {
        ReleaseTokenReference(taken);
        throw;
    }
    ReleaseTokenReference(taken);
}

std::shared_ptr<ExtIdentityProvider> GetExtIdentityProvider(uint8_t type) {
    Common::CriticalSectionLock guard(g_providersLock);
    auto found = Providers().find(type);
    if (found == Providers().end()) {
        // std::to_string widens the type to int, so type 7 appears as '7' and not as a control
        // character.
        Common::ThrowError(Common::Error(
            0x26A000C,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(u"Cannot find external identity provider responsible "
                                        u"for managing tokens of type '{0}'."),
                std::to_string(type)),
            COMMON_LINE_TAG));
    }
    // The caller gets a shared copy, so the provider survives being replaced or removed after the
    // lock is released.
    return found->second;
}

void OnExternalImpersonationSet(TokenObject* record) {
    // Held through the provider's call, so registrations from other threads wait until it returns.
    // GetExtIdentityProvider enters the same critical section again on this thread, so the lock
    // must stay re-entrant.
    Common::CriticalSectionLock guard(g_providersLock);
    std::shared_ptr<ExtIdentityProvider> provider = GetExtIdentityProvider(record->Type);
    Common::Error result = provider->OnImpersonationSet(BorrowedReference(record)->Token.get());
    if (!result.IsSuccess()) {
        Common::Error error(0x26A000A,
                            Common::LocalizeMessage(u"Cannot impersonate current thread."),
                            COMMON_LINE_TAG);
        // The provider's own error travels as the sub-error, so the cause is kept beneath the
        // core's code.
        error.SetSubError(result);
        Common::ThrowError(error);
    }
}

void OnExternalImpersonationRemoved(TokenObject* record) {
    Common::CriticalSectionLock guard(g_providersLock);
    std::shared_ptr<ExtIdentityProvider> provider = GetExtIdentityProvider(record->Type);
    Common::Error result =
        provider->OnImpersonationRemoved(BorrowedReference(record)->Token.get());
    if (!result.IsSuccess()) {
        Common::Error error(
            0x26A000B, Common::LocalizeMessage(u"Current thread deimpersonation has failed."),
            COMMON_LINE_TAG);
        error.SetSubError(result);
        Common::ThrowError(error);
    }
}

TokenObject* GetThreadToken() {
    ImpersonationHolder* holder = GetImpersonationHolder();
    if (holder == nullptr || holder->Record == nullptr)
        return nullptr;
    AddTokenReference(holder->Record);
    return holder->Record;
}

void SetThreadToken(TokenObject* record) {
    ImpersonationHolder* holder = GetImpersonationHolder();
    if (holder == nullptr)
        return;
    // The new reference is taken before the old one is dropped. Storing the record already in the
    // slot at a count of 1 goes 1, 2, 1; the other order would delete it.
    if (record != nullptr)
        AddTokenReference(record);
    TokenObject* previous = holder->Record;
    holder->Record = record;
    ReleaseTokenReference(previous);
}

TokenObject* TakeThreadToken() {
    ImpersonationHolder* holder = GetImpersonationHolder();
    if (holder == nullptr)
        return nullptr;
    TokenObject* record = holder->Record;
    // The count is unchanged: the slot merely gives up its reference, and the caller now owes the
    // release.
    holder->Record = nullptr;
    return record;
}

void SetCoreLastError(const Common::Error& error) {
    if (Common::Error* holder = GetLastErrorHolder())
        *holder = error;
}

void TakeCoreLastError(uint8_t** data, uint32_t* size) {
    Common::Error* holder = GetLastErrorHolder();
    if (holder == nullptr || holder->GetCode() == Common::Success.GetCode())
        return;
    uint32_t length = 0;
    // Serialised before the outputs and the reset, so if this raises, the stored error and the
    // caller's variables are unchanged.
    uint8_t* bytes = Common::SerializeError(*holder, length);
    *data = bytes;
    *size = length;
    *holder = Common::Success;
}

namespace Detail {

std::shared_ptr<Scrambler::Impl::SessionalStorage> GetScramblerStorage() {
    Common::CriticalSectionLock guard(g_initLock);
    return g_scramblerObserver.lock();
}

// The table is static, so the pointer never expires; its 32 bytes are zero until InitializeCore
// fills them.
const uint8_t* GetScramblerTable() { return g_scramblerTable; }

}  // namespace Detail

}  // namespace Security

int SecurityCoreInitialize(uint64_t queryTag) {
    return Security::RunEntry([&] { Security::InitializeCore(queryTag); });
}

void SecurityCoreGetLastError(uint8_t** data, uint32_t* size) {
    Security::TakeCoreLastError(data, size);
}

int SecurityCoreQueryProcessToken(uint64_t queryTag, Security::TokenObject** out) {
    return Security::RunEntry([&] { *out = Security::Detail::QueryPosixProcessToken(queryTag); });
}

// A thread that is not impersonating gets 0 with *out null, so callers must check the pointer as
// well as the result.
int SecurityCoreQueryThreadToken(uint64_t /*queryTag*/, Security::TokenObject** out) {
    return Security::RunEntry([&] { *out = Security::GetThreadToken(); });
}

int SecurityCoreQueryTokenView(Security::TokenObject* record, int kind, void* out) {
    return Security::RunEntry([&] { Security::QueryTokenView(record, kind, out); });
}

int SecurityCoreImpersonate(Security::TokenObject* record) {
    return Security::RunEntry([&] { Security::ImpersonateCurrentThread(record); });
}

int SecurityCoreRevertImpersonation() {
    return Security::RunEntry([&] { Security::RevertCurrentThread(); });
}

// The return value only says whether the question was put; membership is in *answer. A token type
// that cannot tell yields 0 with *answer at -2, while a null record yields -1.
int SecurityCoreCheckGroupMembership(Security::TokenObject* record, const char16_t* group,
                                     int* answer) {
    return Security::RunEntry([&] {
        *answer = Security::BorrowedReference(record)->Token->CheckGroupMembership(group);
    });
}
