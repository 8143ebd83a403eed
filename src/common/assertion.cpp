#include "common/assertion.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace Common {
namespace {

// Action bits of CORVANE_SAFE_ASSERT and their keywords.
constexpr int64_t ActionBreak = 0x01;
constexpr int64_t ActionDebug = 0x02;  // no output here; counts as an output for "stack"
constexpr int64_t ActionLog = 0x04;
constexpr int64_t ActionEvent = 0x08;
constexpr int64_t ActionMsgBox = 0x10;
constexpr int64_t ActionAbort = 0x20;
constexpr int64_t ActionStack = 0x40;
constexpr int64_t ActionsDisabled = -1;
constexpr int64_t DefaultActions = ActionDebug | ActionLog | ActionEvent | ActionStack;

constexpr struct {
    const char* Keyword;
    int64_t Bit;
} Keywords[] = {{"break", ActionBreak}, {"debug", ActionDebug},   {"log", ActionLog},
                {"event", ActionEvent}, {"msgbox", ActionMsgBox}, {"abort", ActionAbort},
                {"stack", ActionStack}};

constexpr int64_t ToStdout = -1;
constexpr int64_t ToStderr = -2;
constexpr int64_t ToLogFile = -3;

// Level, module and number under which assertion lines reach the event callback.
constexpr uint32_t EventLevel = 5;
constexpr uint32_t EventModule = 0;
constexpr uint32_t EventNumber = 27;

constexpr uint32_t StackFrames = 32;
// The first two frames of a dump are the dumping functions themselves.
constexpr uint32_t SkippedFrames = 2;

// The policy, written once by SetUpPolicy under g_setupMutex and published through g_ready;
// only read afterwards. The log file alone changes later (closed at exit), under g_logMutex.
int64_t g_actions = DefaultActions;
int64_t g_destination = ToStderr;
FILE* g_logFile = nullptr;
std::mutex g_logMutex;
std::mutex g_setupMutex;
std::atomic<bool> g_ready{false};
bool g_exitHandlerRegistered = false;
std::atomic<AssertionCallback> g_callback{nullptr};

void CloseLogFile() {
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile) {
        std::fclose(g_logFile);
        g_logFile = nullptr;
    }
}

// CORVANE_SAFE_ASSERT_LOGFILE: "stdout", "stderr" or a file to append to; a file that cannot be
// opened leaves the destination as it was.
void ApplyLogFileRule() {
    const char* name = std::getenv("CORVANE_SAFE_ASSERT_LOGFILE");
    if (!name)
        return;
    if (std::strcmp(name, "stdout") == 0) {
        g_destination = ToStdout;
    } else if (std::strcmp(name, "stderr") == 0) {
        g_destination = ToStderr;
    } else if (!g_logFile) {
        g_logFile = std::fopen(name, "a");
        if (g_logFile)
            g_destination = ToLogFile;
    }
}

void SetUpPolicy() {
    g_actions = DefaultActions;
    g_destination = ToStderr;
    g_logFile = nullptr;
    const char* value = std::getenv("CORVANE_SAFE_ASSERT");
    if (value && *value) {
        // A hexadecimal action set, with or without a "0x" somewhere in front of the digits.
        const char* digits = value;
        if (std::strstr(value, "0x") || std::strstr(value, "0X"))
            digits = value + 2;
        char* end = nullptr;
        const auto number = static_cast<int64_t>(std::strtoull(digits, &end, 16));
        if (end && *end == '\0' && number != 0) {
            g_actions = number;
            if (number & ActionLog)
                ApplyLogFileRule();
        } else {
            // A list of keywords separated by spaces; an unknown word disables all assertions
            // for good (no later keyword can take a bit out of the all-ones set).
            char copy[128];
            std::snprintf(copy, sizeof copy, "%s", value);
            g_actions = 0;
            char* save = nullptr;
            for (char* token = strtok_r(copy, " ", &save); token;
                 token = strtok_r(nullptr, " ", &save)) {
                int64_t bit = ActionsDisabled;
                for (const auto& keyword : Keywords) {
                    if (std::strcmp(token, keyword.Keyword) == 0)
                        bit = keyword.Bit;
                }
                g_actions |= bit;
                if (bit == ActionLog)
                    ApplyLogFileRule();
            }
        }
    }
    if (!g_exitHandlerRegistered) {
        g_exitHandlerRegistered = true;
        std::atexit(CloseLogFile);
    }
}

void EnsurePolicy() {
    if (g_ready.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(g_setupMutex);
    if (!g_ready.load(std::memory_order_relaxed)) {
        SetUpPolicy();
        g_ready.store(true, std::memory_order_release);
    }
}

// Writes the text and a line feed to the log destination; the file only while it is open.
void WriteLogLine(const char* text) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    FILE* stream = g_destination == ToStdout   ? stdout
                   : g_destination == ToStderr ? stderr
                   : g_logFile;
    if (!stream)
        return;
    std::fputs(text, stream);
    std::fputc('\n', stream);
    // Flushed at once so that a following abort or crash cannot lose the report.
    std::fflush(stream);
}

struct StackOutput {
    int64_t Actions;
    std::string EventText;
};

bool WriteStackLine(uint32_t frame, const char* line, void* user) {
    auto* output = static_cast<StackOutput*>(user);
    if (frame < SkippedFrames)
        return true;
    if (output->Actions & ActionLog)
        WriteLogLine(line);
    if (output->Actions & ActionEvent) {
        if (!output->EventText.empty())
            output->EventText.push_back('\n');
        output->EventText += line;
    }
    return true;
}

void StopInDebugger() { std::raise(SIGTRAP); }

// The file that holds this code, as the dynamic loader names it, taken by a static initialiser.
// Kept in a plain array so that callers from other static initialisers never see an
// unconstructed object.
char g_modulePath[4096];
bool g_modulePathSaved = false;

bool QueryModulePath(char* out, size_t size) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&QueryModulePath), &info) == 0 || !info.dli_fname) {
        out[0] = '\0';
        return true;
    }
    std::snprintf(out, size, "%s", info.dli_fname);
    return true;
}

[[maybe_unused]] const bool g_moduleSaver = (g_modulePathSaved = QueryModulePath(g_modulePath, sizeof g_modulePath));

}  // namespace

namespace Detail {
void ResetAssertionPolicy() {
    std::lock_guard<std::mutex> lock(g_setupMutex);
    CloseLogFile();
    g_ready.store(false, std::memory_order_release);
}
}  // namespace Detail

bool ReportAssertion(const char* expression, const char* path, uint32_t line) {
    char text[540];
    const int n = std::snprintf(text, sizeof text, "Assertion failed: %s, file %s, line %d",
                                expression, path, static_cast<int>(line));
    return HandleAssertion(expression, path, line, n < 0 ? nullptr : text);
}

bool HandleAssertion(const char* expression, const char* path, uint32_t line, const char* text) {
    EnsurePolicy();
    const int64_t actions = g_actions;
    if (actions == ActionsDisabled)
        return false;
    const AssertionCallback callback = g_callback.load(std::memory_order_acquire);
    if (text) {
        if (actions & ActionLog)
            WriteLogLine(text);
        if ((actions & ActionEvent) && callback)
            callback(EventLevel, EventModule, EventNumber, text);
    }
    if ((actions & ActionStack) && (actions & (ActionDebug | ActionLog | ActionEvent))) {
        StackOutput output{actions, {}};
        DumpStackContext context;
        context.MaxFrames = StackFrames;
        context.LineFunction = &WriteStackLine;
        context.User = &output;
        DumpStack(context);
        if ((actions & ActionEvent) && callback)
            callback(EventLevel, EventModule, EventNumber, output.EventText.c_str());
    }
    if ((actions & ActionMsgBox) && expression) {
        if (IsDebuggerPresent()) {
            StopInDebugger();
            return false;
        }
    } else if (actions & ActionBreak) {
        if (IsDebuggerPresent()) {
            StopInDebugger();
            return false;
        }
    }
    if (actions & ActionAbort)
        std::abort();
    return true;
}

void ReportUnexpectedError(int err, const char* path, uint32_t line, const char* function) {
    char reason[4096];
    // The GNU form answers a pointer that need not be the buffer.
    const char* reasonText = strerror_r(err, reason, sizeof reason);
    char text[4096];
    const std::string program = GetProgramName();
    const int n = std::snprintf(text, sizeof text, "%s: %s:%u: %s%sUnexpected error: %s.",
                                program.c_str(), path, line, function ? function : "",
                                function ? ": " : "", reasonText);
    HandleAssertion(nullptr, path, line, n < 0 ? nullptr : text);
}

void SetAssertionCallback(AssertionCallback callback) {
    g_callback.store(callback, std::memory_order_release);
}

bool IsDebuggerPresent() {
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[1025];
    const ssize_t n = read(fd, buffer, 1024);
    close(fd);
    if (n <= 0)
        return false;
    buffer[n] = '\0';
    const char* key = std::strstr(buffer, "TracerPid:");
    if (!key)
        return false;
    return std::strtol(key + std::strlen("TracerPid:"), nullptr, 10) != 0;
}

namespace {

// Formats one backtrace_symbols description, "module(function+offset) [address]", into columns
// with the function name demangled.
void FormatFrame(const char* description, char* out, size_t size) {
    const char* open = std::strrchr(description, '(');
    const char* plus = std::strrchr(description, '+');
    const char* close = std::strrchr(description, ')');
    if (!open || !close || open > close) {
        std::snprintf(out, size, "%-40s", description);
        return;
    }
    if (plus && (plus < open || plus > close))
        plus = nullptr;
    const std::string module(description, open);
    const std::string name(open + 1, plus ? plus : close);
    const std::string offset = plus ? std::string(plus + 1, close) : std::string();
    const char* rest = close + 1;
    int status = -1;
    char* demangled = name.empty() ? nullptr
                                   : abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    const char* function = status == 0 && demangled ? demangled : name.c_str();
    if (plus)
        std::snprintf(out, size, "%-30s ( %-40s  + %-6s) %s", module.c_str(), function,
                      offset.c_str(), rest);
    else
        std::snprintf(out, size, "%-30s ( %-40s    %-6s) %s", module.c_str(), function, "", rest);
    std::free(demangled);
}

}  // namespace

bool DumpStack(const DumpStackContext& context) {
    if (context.MaxFrames == 0 || !context.LineFunction)
        return false;
    std::vector<void*> frames(context.MaxFrames);
    const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    if (count <= 0)
        return false;
    char** descriptions = backtrace_symbols(frames.data(), count);
    if (!descriptions)
        return false;
    bool answer = false;
    char line[4096];
    for (int i = 0; i < count; ++i) {
        FormatFrame(descriptions[i], line, sizeof line);
        answer = context.LineFunction(static_cast<uint32_t>(i), line, context.User);
        if (!answer)
            break;
    }
    std::free(descriptions);
    return answer;
}

std::string GetProcessPath() {
    char saved[sizeof g_modulePath];
    if (g_modulePathSaved && g_modulePath[0])
        std::snprintf(saved, sizeof saved, "%s", g_modulePath);
    else
        QueryModulePath(saved, sizeof saved);
    if (std::strchr(saved, '/')) {
        std::string base;
        if (saved[0] != '/') {
            char cwd[4096];
            if (!getcwd(cwd, sizeof cwd))
                return {};
            base = cwd;
        }
        AppendPath(base, saved);
        return base;
    }
    char link[4096];
    const ssize_t n = readlink("/proc/self/exe", link, sizeof link);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof link)
        return {};
    return std::string(link, static_cast<size_t>(n));
}

std::string GetProgramName() {
    const std::string path = GetProcessPath();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void AppendPath(std::string& base, const char* path) {
    if (!path)
        return;
    if (path[0] == '/')
        base.assign(1, '/');  // g++ 12 at -O2 reports a false overlap for `base = "/"`
    const char* p = path;
    while (*p) {
        const char* end = std::strchr(p, '/');
        if (!end)
            end = p + std::strlen(p);
        const std::string_view component(p, static_cast<size_t>(end - p));
        if (component.empty() || component == ".") {
            // changes nothing
        } else if (component == "..") {
            const size_t slash = base.rfind('/');
            if (slash == std::string::npos)
                base.resize(base.empty() ? 0 : 1);
            else
                base.resize(slash == 0 ? 1 : slash);
        } else {
            if (base.size() > 1)
                base.push_back('/');
            base.append(component);
        }
        p = *end ? end + 1 : end;
    }
}

}  // namespace Common
