#pragma once
// The security client: start-up initialisation, the process and thread tokens, impersonation and
// token views over the security core's entry points. Every core failure becomes a thrown
// Common::Error (Initialize returns it instead). Token and TokenSource hold counted references
// to core records: copies may live on any thread, but one object must not be changed from two
// threads at once. Impersonation affects the calling thread only.
#include "common/error.h"
#include "common/string.h"
#include "security/security_core.h"

#include <cstdint>

namespace Security {

// A counted reference to one token record; never empty.
class Token {
public:
    // Takes a new reference; a null record raises 0x2740002.
    explicit Token(TokenObject* record);
    Token(const Token& other);
    Token& operator=(const Token& other);
    ~Token();

    uint8_t GetType() const { return Record->Type; }
    Common::String GetIdentity() const;  // empty when the record has none
    Common::String GetName() const;      // empty when the record has none
    uint32_t GetFlags() const { return Record->Flags; }
    bool IsExternal() const { return (Record->Flags & TokenFlagExternal) != 0; }
    bool IsProcessToken() const { return (Record->Flags & TokenFlagProcess) != 0; }
    bool HasPrivilegeBit3() const { return (Record->Flags & 8u) != 0; }
    bool HasPrivilegeBit5() const { return (Record->Flags & 32u) != 0; }

    // 1 member, 0 not a member, -2 the token type cannot tell (-1 passes through; any other
    // answer becomes -2). Throws the core error.
    int CheckGroupMembership(const Common::String& group) const;
    bool IsMemberOf(const Common::String& group) const { return CheckGroupMembership(group) == 1; }

    TokenObject* GetRecord() const { return Record; }

private:
    TokenObject* Record;
};

// Zero or one counted reference to a token record.
class TokenSource {
public:
    TokenSource() = default;
    TokenSource(const TokenSource& other);
    TokenSource& operator=(const TokenSource& other);
    ~TokenSource();

    // Holds the token's record instead of the current one.
    void Assign(const Token& token);
    bool IsEmpty() const { return Record == nullptr; }
    // The held token; an empty source raises 0x2740003.
    Token GetToken() const;

private:
    TokenObject* Record = nullptr;
};

// Initialises the security core once per process; the caller's tag becomes the query tag.
// Returns (never throws) the core's error, e.g. 0x26A0003 on a second initialisation.
Common::Error Initialize(Common::LineTag caller);
Token GetProcessToken(Common::LineTag caller);
// Empty when the calling thread does not impersonate.
TokenSource GetImpersonationToken(Common::LineTag caller);
// The impersonation token, else the process token.
Token GetEffectiveToken(Common::LineTag caller);
void Impersonate(const Token& token);
void ResetImpersonation();
PosixView GetPosixView(const Token& token);
ExternalView GetExternalView(const Token& token);

// The calling thread's last core error, or 0x2740004 with the site's tag when the core left
// none. Must run right after the failing entry, on the same thread.
Common::Error MakeCoreError(Common::LineTag site);

}  // namespace Security
