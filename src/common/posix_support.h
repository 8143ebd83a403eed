#pragma once
// Small services over the C library: user accounts by user id (directly, or through a
// process-wide cache whose entries are trusted for 20 seconds) and the names of file-system types
// as statfs reports them. All functions are callable from any thread.
//
// The program also defines the C library's close and fclose itself (safe_close.cpp, left out of
// sanitizer builds): a failure with EBADF, which means the program closed a descriptor it did
// not own, reacts as CORVANE_SAFE_CLOSE selects at start-up: unset or containing "abort" aborts
// the process, containing "break" raises a breakpoint trap and returns the failure, any other
// value returns the failure.
#include <cstdint>
#include <string>

struct passwd;

namespace Common {

struct PasswdEntry {
    uint32_t uid = 0xFFFFFFFF;  // 0xFFFFFFFF when there is no entry
    uint32_t gid = 0xFFFFFFFF;
    std::string name;
    std::string password;  // never filled: the C library's password field is not copied
    std::string gecos;
    std::string home;
    std::string shell;

    PasswdEntry() = default;
    // Copies the record's ids and texts; null gives the empty entry.
    explicit PasswdEntry(const passwd* record);

    bool Found() const { return uid != 0xFFFFFFFF || !name.empty(); }
};

// Asks the C library (getpwuid_r) every time. A missing user or a failed lookup gives the empty
// entry and false.
bool GetPasswdEntry(uint32_t uid, PasswdEntry& entry);

// Answers from the cache when it holds the uid from the last 20 seconds and refresh is false;
// otherwise asks the C library and caches the answer, a missing user included. After the cache
// has been destroyed at process exit, asks the C library directly.
bool GetCachedPasswdEntry(uint32_t uid, PasswdEntry& entry, bool refresh);

// The name of a statfs f_type number ("ext2", "nfs", "tmpfs", ...); "" for an unknown number.
const char* FileSystemTypeName(uint32_t type);

}  // namespace Common
