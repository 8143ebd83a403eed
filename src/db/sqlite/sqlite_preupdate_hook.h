#pragma once
// SQLite's pre-update hook, which reports each row a statement is about to insert, update or
// delete (triggers, REPLACE and foreign-key cascades included). SQLite's header declares its
// functions only when SQLITE_ENABLE_PREUPDATE_HOOK is defined before it is first read (the
// layers' precompiled header reads it without); the library is built with it (Debian's is), so
// they are declared here as the header has them.
#include <sqlite3.h>

extern "C" {
void* sqlite3_preupdate_hook(sqlite3* db,
                             void (*xPreUpdate)(void* pCtx, sqlite3* db, int op, const char* zDb,
                                                const char* zName, sqlite3_int64 iKey1,
                                                sqlite3_int64 iKey2),
                             void* pArg);
int sqlite3_preupdate_depth(sqlite3* db);
}
