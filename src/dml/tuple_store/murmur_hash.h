#pragma once
// MurmurHash3 x86 32-bit, the hash the tuple stores keep of string and GUID values of indexed
// predicates so that equality on them can use integer indexes. The client, the PostgreSQL store
// and the SQLite function "murmur" must agree bit for bit: all use the seed 1 and keep the result
// as the unsigned value (0 to 4294967295, never sign-extended). Pure functions; any thread.
#include <cstdint>

struct sqlite3_context;
struct sqlite3_value;

namespace Dml {

void MurmurHash3_x86_32(const void* bytes, uint32_t length, uint32_t seed, uint32_t* result);
uint32_t MurmurHash3_x86_32_Seed1(const void* bytes, uint32_t length);

// The SQLite scalar function "murmur" of one argument: the seed-1 hash of the argument's bytes
// (a text's UTF-8 bytes, a blob's bytes, a number's text; NULL hashes as the empty input) as a
// zero-extended 64-bit integer. Other argument counts give NULL. Registered through
// Data::Sqlite::ExtensionsCollection::AddFunction.
void MurmurSqlFunction(sqlite3_context* context, int argc, sqlite3_value** argv);

}  // namespace Dml
