#pragma once
// What another program may do to an SQLite file a store has open: take a snapshot of it, then
// move the snapshot over it, remove it, or remove only its journal files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace TestSupport {

// What another program does to the file while a store writes three objects into it: a snapshot
// taken after Before of them (none: the file is removed at the end instead) and moved over the
// file at the end, or, with LogOnly, only the file's "-wal" and "-shm" removed.
struct SqliteFileSwap {
    const char* Name;
    uint32_t Before;
    bool LogOnly;
};

inline constexpr SqliteFileSwap SqliteFileSwaps[] = {{"one of three in the snapshot", 1, false},
                                                     {"all three in the snapshot", 3, false},
                                                     {"the file removed", 0, false},
                                                     {"its -wal and -shm removed", 3, true}};

// Writes the database the file holds, as a reader sees it now, into the snapshot file.
inline void SnapshotSqliteFile(const std::string& file, const std::string& snapshot) {
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &from), SQLITE_OK);
    EXPECT_EQ(sqlite3_open(snapshot.c_str(), &to), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(to);
    sqlite3_close(from);
}

// Removes the file's "-wal" and "-shm" and, unless logOnly, moves the snapshot over the file,
// or removes the file where removed (logOnly: the snapshot, if taken, is removed instead).
inline void SwapSqliteFile(const std::string& file, const std::string& snapshot, bool logOnly,
                           bool removed) {
    if (logOnly)
        std::remove(snapshot.c_str());
    else if (removed)
        EXPECT_EQ(std::remove(file.c_str()), 0);
    else
        EXPECT_EQ(std::rename(snapshot.c_str(), file.c_str()), 0);
    EXPECT_EQ(std::remove((file + "-wal").c_str()), 0);
    EXPECT_EQ(std::remove((file + "-shm").c_str()), 0);
}

}  // namespace TestSupport
