/*
 * Looks up accounts by uid, directly or through a process-wide cache, and maps numeric file system
 * type codes to names. A cached lookup holds the cache's mutex, answers from the map while the
 * item is fresh, and otherwise stores what the direct lookup gave. Once static destruction has
 * ended the cache, lookups go straight to the system.
 */
#include "common/posix_support.h"

#include "common/mutex.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace Common {

// Copies the strings, since the record's pointers may lead into a buffer GetPasswdEntry frees;
// null strings become empty, and a null record leaves the defaults.
PasswdEntry::PasswdEntry(const passwd* record) {
    if (!record)
        return;
    uid = record->pw_uid;
    gid = record->pw_gid;
    name = record->pw_name ? record->pw_name : "";
    gecos = record->pw_gecos ? record->pw_gecos : "";
    home = record->pw_dir ? record->pw_dir : "";
    shell = record->pw_shell ? record->pw_shell : "";
}

bool GetPasswdEntry(uint32_t uid, PasswdEntry& entry) {
    constexpr size_t LargestSuggestion = 0x100000;
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no suggestion; that, or one above 1 MiB, starts at 16384 bytes.
    size_t size = suggested >= 1 && suggested <= static_cast<long>(LargestSuggestion)
                      ? static_cast<size_t>(suggested)
                      : 16384;
    for (;;) {
        std::unique_ptr<char[]> buffer(new char[size]);
        passwd record{};
        passwd* result = nullptr;
        const int rc = getpwuid_r(uid, &record, buffer.get(), size, &result);
        if (rc == 0) {
            entry = PasswdEntry(result);
            // Success with a null result means no such uid: entry has been reset by then.
            return result != nullptr;
        }
        // Only ERANGE, a buffer too small, is retried. The limit is tested before doubling, so
        // from 16384 the last try has 2097152 bytes.
        if (rc != ERANGE || size > LargestSuggestion)
            break;
        size *= 2;
    }
    entry = PasswdEntry();
    return false;
}

namespace {

// An item stored at second 100 is served through 120 and read again at 121.
constexpr time_t CacheLifetimeSeconds = 20;

// Has no destructor to run, so it can still be read after the cache is gone.
std::atomic<bool> g_userCacheDestroyed{false};

struct UserCache {
    struct Item {
        PasswdEntry Entry;
        time_t Stored;
    };
    Mutex Lock;
    std::map<uint32_t, Item> Items;

    ~UserCache() { g_userCacheDestroyed.store(true, std::memory_order_release); }
};

UserCache& GetUserCache() {
    static UserCache cache;
    return cache;
}

}  // namespace

bool GetCachedPasswdEntry(uint32_t uid, PasswdEntry& entry, bool refresh) {
    if (g_userCacheDestroyed.load(std::memory_order_acquire))
        return GetPasswdEntry(uid, entry);
    UserCache& cache = GetUserCache();
    MutexLock guard(cache.Lock);
    const time_t now = time(nullptr);
    auto it = cache.Items.find(uid);
    // Lookups of stale entries run under the lock, so concurrent refreshes are serialised.
    if (it == cache.Items.end() || refresh || it->second.Stored < now - CacheLifetimeSeconds) {
        // The result is not checked: an unknown uid is stored too, which spares repeated lookups
        // until the item goes stale.
        GetPasswdEntry(uid, entry);
        cache.Items[uid] = UserCache::Item{entry, now};
    } else {
        entry = it->second.Entry;
    }
    return entry.Found();
}

// Several codes can share a name; an unknown one gives an empty string, never null.
const char* FileSystemTypeName(uint32_t type) {
    switch (type) {
    case 0x002F: return "qnx4fs";
    case 0x1373: return "devfs";
    case 0x137D:
    case 0xEF51:
    case 0xEF53: return "ext2";
    case 0x137F:
    case 0x138F:
    case 0x2468:
    case 0x2478: return "minix";
    case 0x4244: return "hfs";
    case 0x4D44: return "vfat";
    case 0x517B: return "smbfs";
    case 0x564C: return "ncpfs";
    case 0x6969: return "nfs";
    case 0x7275: return "romfs";
    case 0x72B6: return "jffs2";
    case 0x9660: return "isofs";
    case 0x9FA0: return "procfs";
    case 0x9FA1: return "openprom";
    case 0x9FA2: return "usbfs";
    case 0xADF5: return "adfs";
    case 0xADFF: return "affs";
    case 0x00011954: return "ufs";
    case 0x00414A53: return "efs";
    case 0x01021994: return "tmpfs";
    case 0x012FD16D: return "xiafs";
    case 0x012FF7B4: return "xenix";
    case 0x012FF7B5:
    case 0x012FF7B6: return "sysvfs";
    case 0x012FF7B7: return "coh";
    case 0x15013346: return "udf";
    case 0x1BADFACE: return "bfs";
    case 0x28CD3D45: return "cramfs";
    case 0x3153464A: return "jfs";
    case 0x42465331: return "befs";
    case 0x52654973: return "reiserfs";
    case 0x5346544E: return "ntfs";
    case 0x58465342: return "xfs";
    case 0x73757245: return "coda";
    case 0x9123683E: return "btrfs";
    case 0x958458F6: return "hugetlbfs";
    case 0xA501FCF5: return "vxfs";
    case 0xF995E849: return "hpfs";
    case 0xFF534D42: return "cifs";
    default: return "";
    }
}

}  // namespace Common
