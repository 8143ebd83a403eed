// The POSIX token provider: the shared process identity, process tokens, group membership and
// user-name lookup over the reentrant user and group database calls.
#include "security/posix_token.h"

#include "common/cp850.h"
#include "common/critical_section.h"
#include "common/format.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace Security::Detail {
namespace {

constinit Common::CriticalSection g_contextLock;
std::shared_ptr<PosixSharedContext> g_context;  // guarded by g_contextLock

// Lookups that grow their buffer on ERANGE. The limit keeps a broken name service from making
// us allocate without bound; the last attempt may use twice the limit.
constexpr size_t MaxLookupBuffer = 0x100000;
constexpr size_t DefaultLookupBuffer = 16384;

size_t InitialBufferSize(int sysconfName) {
    long suggested = sysconf(sysconfName);
    if (suggested >= 1 && suggested <= static_cast<long>(MaxLookupBuffer))
        return static_cast<size_t>(suggested);
    return DefaultLookupBuffer;
}

Common::Error PlatformError(Common::LineTag tag) {
    return Common::Error(0x26A0006, Common::LocalizeMessage(u"Platform API error has happened."),
                         tag);
}

// The password-database entry of uid: 0 and found, 0 and not found (entry null), or the error
// number of the lookup.
int LookUpUser(uint32_t uid, passwd& entry, std::vector<char>& buffer, passwd*& found) {
    size_t size = InitialBufferSize(_SC_GETPW_R_SIZE_MAX);
    while (true) {
        buffer.assign(size, 0);
        found = nullptr;
        int result = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(),
                                &found);
        if (result == ERANGE && size <= MaxLookupBuffer) {
            size *= 2;
            continue;
        }
        return result;
    }
}

int LookUpGroup(gid_t gid, struct group& entry, std::vector<char>& buffer, struct group*& found) {
    size_t size = InitialBufferSize(_SC_GETGR_R_SIZE_MAX);
    while (true) {
        buffer.assign(size, 0);
        found = nullptr;
        int result = getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && size <= MaxLookupBuffer) {
            size *= 2;
            continue;
        }
        return result;
    }
}

// Error numbers with which a name service reports "no such entry" rather than a failure.
bool MeansNotFound(int result) {
    return result == 0 || result == ENOENT || result == ESRCH || result == EBADF ||
           result == EPERM;
}

}  // namespace

PosixSharedContext::PosixSharedContext() {
    Uid = static_cast<uint32_t>(getuid());
    Gid = static_cast<uint32_t>(getgid());
    Flags = Uid == 0 ? 58u : 2u;
    Name = ResolveUserName(COMMON_LINE_TAG, Uid);
    Identity = Common::FormatPlaceholders(u"security-posix-uid-{0}", std::to_string(Uid));
}

PosixToken::PosixToken(uint32_t uid, uint32_t gid, uint32_t flags, Common::String name,
                       Common::String identity)
    : Uid(uid), Gid(gid), Flags(flags), Name(std::move(name)), Identity(std::move(identity)) {}

bool PosixToken::QueryPosixView(PosixView* out) const {
    out->uid = Uid;
    out->gid = Gid;
    return true;
}

int PosixToken::CheckGroupMembership(const char16_t* group) const {
    passwd entry{};
    passwd* user = nullptr;
    std::vector<char> userBuffer;
    int result = LookUpUser(Uid, entry, userBuffer, user);
    if (result != 0 || user == nullptr) {
        Common::Error error = PlatformError(COMMON_LINE_TAG);
        error.AddPosixError(result != 0 ? result : ENOENT, COMMON_LINE_TAG);
        Common::ThrowError(error);
    }

    errno = 0;
    long maxGroups = sysconf(_SC_NGROUPS_MAX);
    if (maxGroups == -1) {
        Common::Error error = PlatformError(COMMON_LINE_TAG);
        error.AddPosixError(errno, COMMON_LINE_TAG);
        Common::ThrowError(error);
    }
    // The account's groups, the primary one included.
    std::vector<gid_t> groups(static_cast<size_t>(maxGroups), 0);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) == -1)
        Common::ThrowError(PlatformError(COMMON_LINE_TAG));

    std::string wanted = Common::ToUtf8(group != nullptr ? group : u"");
    std::vector<char> groupBuffer;
    for (int i = 0; i < count; ++i) {
        struct group groupEntry {};
        struct group* found = nullptr;
        result = LookUpGroup(groups[i], groupEntry, groupBuffer, found);
        if (found == nullptr) {
            // A supplementary group without a group entry (common in containers) has no name,
            // so it cannot be the wanted one; only a real lookup failure is an error.
            if (MeansNotFound(result))
                continue;
            Common::Error error = PlatformError(COMMON_LINE_TAG);
            error.AddPosixError(result, COMMON_LINE_TAG);
            Common::ThrowError(error);
        }
        if (std::strcmp(found->gr_name, wanted.c_str()) == 0)
            return 1;
    }
    return 0;
}

void CreatePosixSharedContext() {
    Common::CriticalSectionLock guard(g_contextLock);
    if (g_context)
        return;
    g_context = std::make_shared<PosixSharedContext>();
}

std::shared_ptr<PosixSharedContext> GetPosixContext() {
    Common::CriticalSectionLock guard(g_contextLock);
    if (!g_context) {
        Common::ThrowError(Common::Error(
            0x26A0002, Common::LocalizeMessage(u"Security subsystem is not intialized."),
            COMMON_LINE_TAG));
    }
    return g_context;
}

TokenObject* QueryPosixProcessToken(uint64_t queryTag) {
    try {
        std::shared_ptr<PosixSharedContext> context = GetPosixContext();
        return MakeTokenObject(queryTag, 0,
                               std::make_unique<PosixToken>(context->Uid, context->Gid,
                                                            context->Flags, context->Name,
                                                            context->Identity));
    } catch (const Common::Error& cause) {
        Common::Error error(
            0x26A0007,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(u"Cannot create new token, query tag: '{0}'."),
                FormatQueryTag(queryTag)),
            COMMON_LINE_TAG);
        error.SetSubError(cause);
        Common::ThrowError(error);
    }
}

Common::String ResolveUserName(Common::LineTag callerTag, uint32_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer;
    int result = LookUpUser(uid, entry, buffer, found);
    if (result != 0 || found == nullptr) {
        Common::Error error(0x26A000F,
                            Common::FormatPlaceholders(
                                Common::LocalizeMessage(u"Cannot resolve user name by ID '{0}'."),
                                std::to_string(uid)),
                            callerTag);
        if (result != 0)
            error.AddPosixError(result, COMMON_LINE_TAG);
        Common::ThrowError(error);
    }
    // Account names are taken as code page 850 bytes; a name the converter refuses stays empty.
    Common::String name;
    if (!Common::Cp850ToText16(name, found->pw_name, std::strlen(found->pw_name)))
        name.clear();
    return name;
}

}  // namespace Security::Detail
