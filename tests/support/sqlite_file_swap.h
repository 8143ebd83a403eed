#pragma once
// What another program may do to an SQLite file a store has open: take a snapshot of it, then
// move the snapshot over it, remove it, or remove only its journal files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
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

// What the reading back at the end told (lines, and the objects it counted as failed) after the
// swap of the file: each object written after the snapshot (rank 1 to 3; key: its key as a line
// names it) named as not come back, and none before it; a file removed named in one line,
// counting all three, and not made anew.
inline void ExpectSqliteSwapReadBack(const SqliteFileSwap& one, const std::string& file,
                                     const std::string& lines, uint64_t failed,
                                     const std::function<std::string(uint32_t)>& key) {
    EXPECT_EQ(failed, 3u - one.Before) << lines;
    if (one.Before == 0) {
        EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
        EXPECT_NE(lines.find("cannot be read back after the copy's last write (Cannot open "
                             "database '" + file + "'"),
                  std::string::npos)
            << lines;
        EXPECT_FALSE(std::filesystem::exists(file));
        return;
    }
    for (uint32_t rank = 1; rank <= 3; ++rank) {
        SCOPED_TRACE("object " + std::to_string(rank));
        const bool named = lines.find("did not keep the object of key " + key(rank) +
                                      ": it did not come back") != std::string::npos;
        EXPECT_EQ(named, rank > one.Before) << lines;
    }
}

}  // namespace TestSupport
