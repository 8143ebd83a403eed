// The program's own close and fclose. Every call of them in the process (the PostgreSQL client
// library's included) comes here: the C library's function does the work, and a failure with
// EBADF, the sign of a descriptor closed twice or closed by someone who did not own it (which
// can destroy another thread's file), reacts as CORVANE_SAFE_CLOSE selected at start-up.
//
// Sanitizer runtimes intercept close and fclose themselves; the definitions would fight them,
// so sanitizer builds leave them out (MERROWICK_SANITIZED). A separate test program without
// sanitizers checks them. This file uses only the C library, so that it can be built alone.
#if !defined(MERROWICK_SANITIZED)

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace {

enum SafeCloseMode { Ignore = 0, Abort = 1, Break = 2 };

int ReadSafeCloseMode() {
    const char* value = std::getenv("CORVANE_SAFE_CLOSE");
    if (!value)
        return Abort;
    if (std::strstr(value, "break"))
        return Break;
    if (std::strstr(value, "abort"))
        return Abort;
    return Ignore;
}

using CloseFunction = int (*)(int);
using FcloseFunction = int (*)(FILE*);

std::atomic<CloseFunction> g_close{nullptr};
std::atomic<FcloseFunction> g_fclose{nullptr};

// Finds the C library's own definition; the handle stays open for the life of the process.
// Concurrent first calls all find the same function.
void* ResolveLibcSymbol(const char* name) {
    void* handle = dlopen("libc.so.6", RTLD_NOW);
    if (!handle)
        return nullptr;
    void* symbol = dlsym(handle, name);
    if (!symbol)
        dlclose(handle);
    return symbol;
}

[[noreturn]] void Unresolved(int mode) {
    if (mode == Break)
        std::raise(SIGTRAP);
    std::abort();
}

CloseFunction LibcClose(int mode) {
    CloseFunction f = g_close.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<CloseFunction>(ResolveLibcSymbol("close"));
        if (!f)
            Unresolved(mode);
        g_close.store(f, std::memory_order_release);
    }
    return f;
}

FcloseFunction LibcFclose(int mode) {
    FcloseFunction f = g_fclose.load(std::memory_order_acquire);
    if (!f) {
        f = reinterpret_cast<FcloseFunction>(ResolveLibcSymbol("fclose"));
        if (!f)
            Unresolved(mode);
        g_fclose.store(f, std::memory_order_release);
    }
    return f;
}

// Read once, before main; a close from an earlier static initialiser reads it on the spot.
std::atomic<int> g_mode{-1};

int Mode() {
    int mode = g_mode.load(std::memory_order_acquire);
    if (mode < 0) {
        mode = ReadSafeCloseMode();
        g_mode.store(mode, std::memory_order_release);
    }
    return mode;
}

// The functions are looked up at start-up too, so that the dynamic loader is not entered later
// from a close in a forked child.
[[maybe_unused]] const bool g_resolvedAtStartUp = [] {
    LibcClose(Mode());
    LibcFclose(Mode());
    return true;
}();

// A failure with EBADF: abort, or stop in the debugger and let the caller see the failure.
void OnBadDescriptor() {
    const int mode = Mode();
    if (mode == Abort)
        std::abort();
    if (mode == Break) {
        const int saved = errno;
        std::raise(SIGTRAP);
        errno = saved;
    }
}

}  // namespace

extern "C" int close(int fd) {
    const int result = LibcClose(Mode())(fd);
    if (result != 0 && errno == EBADF)
        OnBadDescriptor();
    return result;
}

// Only EBADF reacts here as well: an ordinary I/O failure of the final flush (a full disk,
// EIO, EFBIG) returns EOF with errno to the caller, so that closing a log on a full disk never
// ends a running copy.
extern "C" int fclose(FILE* stream) {
    const int result = LibcFclose(Mode())(stream);
    if (result != 0 && errno == EBADF)
        OnBadDescriptor();
    return result;
}

#endif  // !MERROWICK_SANITIZED

// Common::SafeClose is built in every configuration: under sanitizers it reaches their close.
#include "common/safe_close.h"

#include <unistd.h>

namespace Common {

int SafeClose(int descriptor) {
    return ::close(descriptor) == 0 ? 0 : -1;
}

}  // namespace Common
