#pragma once
// Thread and process identity. A thread id is the thread's POSIX handle as an unsigned 64-bit
// value: never 0 for a running thread, equal only for the same thread while it runs. Locks,
// thread objects and timeouts record their owners with these values.
#include <cstdint>

namespace Common {

uint64_t GetCurrentThreadId();
int GetCurrentProcessId();

}  // namespace Common
