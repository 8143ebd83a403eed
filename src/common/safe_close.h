#pragma once
// The program's close of a descriptor. The process-wide close (safe_close.cpp) already reacts to
// a descriptor closed twice as CORVANE_SAFE_CLOSE selects, so this is a thin call of it that
// answers 0 on success and a negative value on failure (errno set). Callable from any thread.
namespace Common {

int SafeClose(int descriptor);

}  // namespace Common
