#pragma once
// The POSIX token provider: the process's shared POSIX identity (made once by the core's
// initialisation and kept until exit), the process tokens made from it, group membership from
// the system's user and group databases, and user-name lookup. The shared context is guarded by
// its own lock, taken after the core's initialisation lock; tokens never change once made and
// may be read from any thread.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"
#include "security/security_core.h"

#include <cstdint>
#include <memory>

namespace Security::Detail {

// Token type of POSIX tokens.
inline constexpr uint8_t PosixTokenType = 2;

// The process's identity as read at initialisation.
class PosixSharedContext : public Common::NonCopyable {
public:
    PosixSharedContext();  // reads the real IDs and resolves the name; raises 0x26A000F

    uint32_t Uid = 0;
    uint32_t Gid = 0;
    uint32_t Flags = 0;  // 58 for user ID 0, else 2
    Common::String Name;
    Common::String Identity;  // "security-posix-uid-<Uid>"
};

// The token of one POSIX account.
class PosixToken final : public AbstractToken {
public:
    PosixToken(uint32_t uid, uint32_t gid, uint32_t flags, Common::String name,
               Common::String identity);

    uint8_t GetType() const override { return PosixTokenType; }
    const char16_t* GetIdentity() const override { return Identity.c_str(); }
    const char16_t* GetName() const override { return Name.c_str(); }
    uint32_t GetFlags() const override { return Flags; }
    // Whether the account of Uid (not Name) is in the named group, by group name; raises
    // 0x26A0006 when the user or group database cannot answer.
    int CheckGroupMembership(const char16_t* group) const override;
    bool QueryPosixView(PosixView* out) const override;

private:
    uint32_t Uid;
    uint32_t Gid;
    uint32_t Flags;
    Common::String Name;
    Common::String Identity;
};

// Makes the shared context unless it exists; its errors leave no context.
void CreatePosixSharedContext();
// The shared context; 0x26A0002 before it exists.
std::shared_ptr<PosixSharedContext> GetPosixContext();
// A new record (one reference) for the process's identity; failures become 0x26A0007.
TokenObject* QueryPosixProcessToken(uint64_t queryTag);
// The account name of a user ID, decoded as code page 850; raises 0x26A000F with the caller's
// tag when there is no entry or the lookup fails.
Common::String ResolveUserName(Common::LineTag callerTag, uint32_t uid);

}  // namespace Security::Detail
