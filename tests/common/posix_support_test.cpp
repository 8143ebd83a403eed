/*
 * Compares account lookups with what the C library reports, and file system type names with a
 * fixed table. The program defines its own getpwuid_r, which counts the call and passes it on to
 * the real one. The cache test reads that counter before and after a lookup, so an unchanged count
 * means the answer came from the cache.
 */
#include "common/posix_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

// Counts the C library lookups this program makes, to see what the cache answers itself.
namespace {
std::atomic<int> g_lookups{0};
}

extern "C" int getpwuid_r(uid_t uid, passwd* record, char* buffer, size_t size, passwd** result) {
    using Function = int (*)(uid_t, passwd*, char*, size_t, passwd**);
    // RTLD_NEXT finds the definition after this one in the search order; calling getpwuid_r by
    // name here would recurse without end. The static keeps the pointer, so the symbol is resolved
    // once.
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "getpwuid_r"));
    g_lookups.fetch_add(1);
    return next(uid, record, buffer, size, result);
}

namespace {

// The tests rely on no account having this id.
constexpr uint32_t NoSuchUser = 0x7FFFFFF3;

// Both ids are all ones in an empty entry, since 0 would be a real id, that of root.
void ExpectEmpty(const Common::PasswdEntry& entry) {
    EXPECT_EQ(entry.uid, 0xFFFFFFFFu);
    EXPECT_EQ(entry.gid, 0xFFFFFFFFu);
    EXPECT_TRUE(entry.name.empty() && entry.password.empty() && entry.gecos.empty() &&
                entry.home.empty() && entry.shell.empty());
    EXPECT_FALSE(entry.Found());
}

TEST(PosixSupport, PasswdEntryOfTheCurrentUser) {
    const uid_t uid = getuid();
    const passwd* expected = getpwuid(uid);
    if (!expected)
        GTEST_SKIP() << "the current user has no account entry";
    Common::PasswdEntry entry;
    ASSERT_TRUE(Common::GetPasswdEntry(uid, entry));
    EXPECT_EQ(entry.uid, expected->pw_uid);
    EXPECT_EQ(entry.gid, expected->pw_gid);
    EXPECT_EQ(entry.name, expected->pw_name);
    EXPECT_EQ(entry.home, expected->pw_dir);
    EXPECT_EQ(entry.shell, expected->pw_shell);
    EXPECT_EQ(entry.gecos, expected->pw_gecos);
    // The password stays empty whatever the account record holds in that field.
    EXPECT_TRUE(entry.password.empty());

    ExpectEmpty(Common::PasswdEntry(nullptr));
    // A leftover name shows that a failed lookup resets the caller's entry instead of leaving it
    // untouched.
    entry.name = "stale";
    EXPECT_FALSE(Common::GetPasswdEntry(NoSuchUser, entry));
    ExpectEmpty(entry);
}

TEST(PosixSupport, CachedLookupsAskTheCLibraryOnceUntilRefreshed) {
    const uid_t uid = getuid();
    if (!getpwuid(uid))
        GTEST_SKIP() << "the current user has no account entry";
    Common::PasswdEntry first, second;
    // The forced refresh fills the cache whatever ran earlier, so the count taken next is a firm
    // baseline.
    ASSERT_TRUE(Common::GetCachedPasswdEntry(uid, first, true));
    const int before = g_lookups.load();
    ASSERT_TRUE(Common::GetCachedPasswdEntry(uid, second, false));
    EXPECT_EQ(g_lookups.load(), before);
    EXPECT_EQ(second.name, first.name);
    EXPECT_EQ(second.home, first.home);
    ASSERT_TRUE(Common::GetCachedPasswdEntry(uid, second, true));
    // Greater rather than exactly one more, as one refresh may call getpwuid_r repeatedly, for
    // instance with a larger buffer.
    EXPECT_GT(g_lookups.load(), before);

    // A user without an account is cached as the empty entry.
    Common::PasswdEntry missing;
    EXPECT_FALSE(Common::GetCachedPasswdEntry(NoSuchUser, missing, false));
    ExpectEmpty(missing);
    const int afterMiss = g_lookups.load();
    missing.name = "stale";
    EXPECT_FALSE(Common::GetCachedPasswdEntry(NoSuchUser, missing, false));
    ExpectEmpty(missing);
    EXPECT_EQ(g_lookups.load(), afterMiss);
}

TEST(PosixSupport, FileSystemTypeNames) {
    // Unknown types give an empty string, not null. 0xEF52, one below the ext2 value, shows that
    // the match is exact.
    const std::pair<uint32_t, const char*> cases[] = {
        {0xEF53, "ext2"},      {0x137D, "ext2"},        {0x2478, "minix"},
        {0x6969, "nfs"},       {0x01021994, "tmpfs"},   {0x58465342, "xfs"},
        {0x9123683E, "btrfs"}, {0xFF534D42, "cifs"},    {0x012FF7B6, "sysvfs"},
        {0x002F, "qnx4fs"},    {0, ""},                 {0xEF52, ""},
        {0x794C7630, ""},      {0xFFFFFFFF, ""},
    };
    for (const auto& [type, name] : cases)
        EXPECT_STREQ(Common::FileSystemTypeName(type), name) << std::hex << type;
}

}  // namespace
