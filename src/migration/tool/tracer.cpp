#include "migration/tool/tracer.h"

#include "common/date_time.h"
#include "common/error_text.h"
#include "common/format.h"
#include "common/peer_text.h"
#include "common/time_format.h"
#include "migration/tool/live_failure.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace Dml::Migration {
namespace {

// The bar's full length in dashes.
constexpr uint64_t ProgressWidth = 50;

// Set while a console tracer's bar is open; read by the interruption line from another thread.
std::atomic<bool> ProgressBarOpen{false};

// How many names a new log tries: its own, then "_2" to "_<this>" before ".log".
constexpr int MaxLogNameNumber = 99;

// The text as it is written: UTF-8, cut at the first U+0000.
std::string TracerText(const Common::String& text) {
    std::string narrow;
    Common::Utf16ToUtf8(narrow, text.c_str());
    return narrow;
}

// A line as written: its text ends at the first U+0000, and every character that could move the
// cursor, start a terminal's escape sequence or turn the text's direction is written as an
// escape, whatever road the text came by. Line feeds stay (a chain of causes spans lines), but
// every further line of one text starts with "|", as a chain's causes do: only a line's first
// line starts with the time prefix, so no text can pass for a line of its own.
std::string TracerLine(const char* level, const Common::String& text) {
    const std::u16string_view shown(text.c_str());
    const std::string escaped = TracerText(Common::EscapeControls(shown));
    std::string line = GetTimePrefix() + level + ": ";
    line.reserve(line.size() + escaped.size() + 1);
    for (size_t i = 0; i < escaped.size(); ++i) {
        line += escaped[i];
        if (escaped[i] == '\n' && (i + 1 == escaped.size() || escaped[i + 1] != '|'))
            line += "| ";
    }
    return line + "\n";
}

// The text of an error's line: its chain of causes, headed, where a remote call failed in it, by
// what the peer did at which call in words, so that the line's first line is not a bare code.
Common::String ErrorLineText(const Common::Error& error) {
    const Common::String chain = Common::ErrorToText16(error);
    return IsFailedCall(error) ? DescribeFailedCall(error) + u"\n" + chain : chain;
}

// The longest line the console is given, in bytes; the verbose log gets every line whole.
constexpr size_t MaxConsoleLineBytes = 4096;

// The written line with each of its lines cut to MaxConsoleLineBytes (at a character's start),
// ended by what was left out: a damaged object's bytes shown in hex, say, stay out of the
// console, and the verbose log has them.
std::string BoundConsoleLines(const std::string& text) {
    std::string bounded;
    for (size_t at = 0; at < text.size();) {
        const size_t lineEnd = std::min(text.find('\n', at), text.size());
        size_t cut = lineEnd;
        if (lineEnd - at > MaxConsoleLineBytes) {
            cut = at + MaxConsoleLineBytes;
            while (cut > at && (uint8_t(text[cut]) & 0xC0) == 0x80)
                --cut;
        }
        bounded.append(text, at, cut - at);
        if (cut < lineEnd)
            bounded += "\u2026 (" + std::to_string(lineEnd - cut) +
                       " more bytes; the whole line is in the verbose log)";
        if (lineEnd < text.size())
            bounded += '\n';
        at = lineEnd + 1;
    }
    return bounded;
}

// Milliseconds since start, 0 when no copy was started (or the clock cannot be read).
int64_t ElapsedSince(const Common::DateTime& start) {
    if (!start.IsValid())
        return 0;
    const Common::DateTime now = Common::DateTime::NowLocal();
    return now.IsValid() ? now.DiffMilliseconds(start) : 0;
}

void WriteToStdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

namespace Detail {

class ConsoleTracer final : public Tracer {
public:
    void SetObjectsCount(uint32_t count) override { Total = count; }
    void TraceError(const Common::Error& error) override {
        WriteLine(TracerLine("ERROR", ErrorLineText(error)));
    }
    void TraceError(const Common::String& message) override {
        WriteLine(TracerLine("ERROR", message));
    }
    void TraceInfo(const Common::String& message) override {
        WriteLine(TracerLine("INFO", message));
    }
    void TraceWarning(const Common::String& message) override {
        WriteLine(TracerLine("WARNING", message));
    }
    void TraceVerbose(const Common::String&) override {}
    void StartCopying(const Common::String& name) override {
        Start = Common::DateTime::NowLocal();
        TraceInfo(Common::FormatPlaceholders(u"Starting to copy '{0}'.", name));
    }
    void FinishCopying() override {
        const int64_t elapsed = ElapsedSince(Start);
        TraceInfo(u"Time elapsed: " + Common::FromUtf8(std::to_string(elapsed)) + u" ms");
        WriteToStdout("\n");
        Drawn = 0;
        Total = 0;
    }
    void StartProgress() override {
        WriteLine("[" + std::string(ProgressWidth, '-') + "] " + std::to_string(Total) +
                  " objects.\n");
        WriteToStdout("[");
        MidLine = true;
        ProgressBarOpen.store(true);
    }
    void FinishProgress() override {
        UpdateProgress(Total);
        WriteToStdout("]\n");
        MidLine = false;
        ProgressBarOpen.store(false);
    }
    void UpdateProgress(uint32_t processed) override {
        // 64-bit product: processed * 50 passes 32 bits after 85,899,345 objects.
        const uint64_t target =
            Total == 0 ? ProgressWidth : uint64_t{processed} * ProgressWidth / Total;
        for (; Drawn < target; ++Drawn) {
            std::fputc('-', stdout);
            MidLine = true;
        }
        std::fflush(stdout);
    }

private:
    // Every line the tracer writes goes through here: after a bar's opening bracket or dashes
    // it starts on a line of its own, and the bar's further dashes follow on the next line.
    void WriteLine(const std::string& text) {
        const std::string line = BoundConsoleLines(text);
        WriteToStdout(MidLine ? "\n" + line : line);
        MidLine = false;
    }

    // Whether the last thing written was part of a bar that has not ended its line.
    bool MidLine = false;
    uint32_t Total = 0;
    Common::DateTime Start;
    // Dashes drawn since the last FinishCopying; a bar that reads more objects than announced
    // grows past the ruler, so this may pass the width.
    uint64_t Drawn = 0;
};

class FileTracer final : public Tracer {
public:
    // The file exists already, or is created by the first line.
    explicit FileTracer(std::string path) : Path(std::move(path)) {}

    void SetObjectsCount(uint32_t count) override { Count = count; }
    void TraceError(const Common::Error& error) override {
        WriteLine(TracerLine("ERROR", ErrorLineText(error)));
    }
    void TraceError(const Common::String& message) override {
        WriteLine(TracerLine("ERROR", message));
    }
    void TraceInfo(const Common::String& message) override {
        WriteLine(TracerLine("INFO", message));
    }
    void TraceWarning(const Common::String& message) override {
        WriteLine(TracerLine("WARNING", message));
    }
    void TraceVerbose(const Common::String& message) override { TraceInfo(message); }
    void StartCopying(const Common::String& name) override {
        Start = Common::DateTime::NowLocal();
        TraceInfo(Common::FormatPlaceholders(u"Starting to copy '{0}' (Count: '{1}').", name,
                                             std::to_string(Count)));
    }
    void FinishCopying() override {
        TraceInfo(Common::FormatPlaceholders(u"Elapsed '{0}' ms.",
                                             std::to_string(ElapsedSince(Start))));
        Count = 0;
    }
    void StartProgress() override {}
    void FinishProgress() override {}
    void UpdateProgress(uint32_t) override {}

private:
    // Opens the log for this one line, so that the file is closed between lines and a log that
    // could not be opened for one line is tried again for the next. Append mode creates a
    // missing file; a symbolic link put in its place is not followed. A failure loses the line
    // and nothing else.
    void WriteLine(const std::string& line) const {
        const int fd =
            ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        for (size_t done = 0; done < line.size();) {
            const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += static_cast<size_t>(written);
        }
        ::close(fd);
    }

    std::string Path;
    Common::DateTime Start;
    uint32_t Count = 0;
};

class SerialTracer final : public Tracer {
public:
    explicit SerialTracer(std::shared_ptr<Tracer> inner) : Inner(std::move(inner)) {}
    void SetObjectsCount(uint32_t count) override { Locked([&] { Inner->SetObjectsCount(count); }); }
    void TraceError(const Common::Error& error) override {
        Locked([&] { Inner->TraceError(error); });
    }
    void TraceError(const Common::String& message) override {
        Locked([&] { Inner->TraceError(message); });
    }
    void TraceInfo(const Common::String& message) override {
        Locked([&] { Inner->TraceInfo(message); });
    }
    void TraceWarning(const Common::String& message) override {
        Locked([&] { Inner->TraceWarning(message); });
    }
    void TraceVerbose(const Common::String& message) override {
        Locked([&] { Inner->TraceVerbose(message); });
    }
    void StartCopying(const Common::String& name) override {
        Locked([&] { Inner->StartCopying(name); });
    }
    void FinishCopying() override { Locked([&] { Inner->FinishCopying(); }); }
    void StartProgress() override { Locked([&] { Inner->StartProgress(); }); }
    void FinishProgress() override { Locked([&] { Inner->FinishProgress(); }); }
    void UpdateProgress(uint32_t processed) override {
        Locked([&] { Inner->UpdateProgress(processed); });
    }

private:
    template <typename Call>
    void Locked(Call call) {
        const std::lock_guard<std::mutex> guard(Lock);
        call();
    }

    std::shared_ptr<Tracer> Inner;
    std::mutex Lock;
};

class DualTracer final : public Tracer {
public:
    DualTracer(std::shared_ptr<Tracer> first, std::shared_ptr<Tracer> second)
        : First(std::move(first)), Second(std::move(second)) {}

    void SetObjectsCount(uint32_t count) override {
        First->SetObjectsCount(count);
        Second->SetObjectsCount(count);
    }
    void TraceError(const Common::Error& error) override {
        First->TraceError(error);
        Second->TraceError(error);
    }
    void TraceError(const Common::String& message) override {
        First->TraceError(message);
        Second->TraceError(message);
    }
    void TraceInfo(const Common::String& message) override {
        First->TraceInfo(message);
        Second->TraceInfo(message);
    }
    void TraceWarning(const Common::String& message) override {
        First->TraceWarning(message);
        Second->TraceWarning(message);
    }
    void TraceVerbose(const Common::String& message) override {
        First->TraceVerbose(message);
        Second->TraceVerbose(message);
    }
    void StartCopying(const Common::String& name) override {
        First->StartCopying(name);
        Second->StartCopying(name);
    }
    void FinishCopying() override {
        First->FinishCopying();
        Second->FinishCopying();
    }
    void StartProgress() override {
        First->StartProgress();
        Second->StartProgress();
    }
    void FinishProgress() override {
        First->FinishProgress();
        Second->FinishProgress();
    }
    void UpdateProgress(uint32_t processed) override {
        First->UpdateProgress(processed);
        Second->UpdateProgress(processed);
    }

private:
    std::shared_ptr<Tracer> First;
    std::shared_ptr<Tracer> Second;
};

}  // namespace Detail

std::shared_ptr<Tracer> CreateConsoleTracer() {
    return std::make_shared<Detail::ConsoleTracer>();
}

std::shared_ptr<Tracer> CreateFileTracer(const Common::String& path) {
    const std::string narrow = TracerText(path);
    const int fd = ::open(narrow.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd >= 0)
        ::close(fd);
    return std::make_shared<Detail::FileTracer>(narrow);
}

std::shared_ptr<Tracer> CreateNewFileTracer(const Common::String& path,
                                            Common::String& createdPath,
                                            Common::String& failure) {
    const std::string narrow = TracerText(path);
    const bool logExtension = narrow.size() >= 4 && narrow.compare(narrow.size() - 4, 4, ".log") == 0;
    const std::string stem = logExtension ? narrow.substr(0, narrow.size() - 4) : narrow;
    const std::string extension = logExtension ? ".log" : "";
    int error = 0;
    for (int number = 1; number <= MaxLogNameNumber; ++number) {
        const std::string candidate =
            number == 1 ? narrow : stem + "_" + std::to_string(number) + extension;
        // O_EXCL: an existing file, or a link of any kind at the name, is never opened.
        const int fd = ::open(candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            createdPath = Common::FromUtf8(candidate);
            return std::make_shared<Detail::FileTracer>(candidate);
        }
        error = errno;
        if (error != EEXIST)
            break;
    }
    failure = Common::FromUtf8(std::strerror(error));
    return nullptr;
}

std::shared_ptr<Tracer> CreateDualTracer(std::shared_ptr<Tracer> console,
                                         std::shared_ptr<Tracer> file) {
    return std::make_shared<Detail::DualTracer>(std::move(console), std::move(file));
}

std::shared_ptr<Tracer> CreateSerialTracer(std::shared_ptr<Tracer> inner) {
    return std::make_shared<Detail::SerialTracer>(std::move(inner));
}

bool IsProgressBarOpen() { return ProgressBarOpen.load(); }

std::string GetTimePrefix() {
    // The format is made once per thread; the time is read afresh for every line.
    thread_local const std::unique_ptr<Common::TimeFormat> format =
        Common::CreateTimeFormat(0, 2);
    Common::String text;
    if (format)
        format->Format(Common::DateTime::NowLocal(), text);
    return Common::FormatPlaceholdersNarrow("[{0}] ", TracerText(text));
}

}  // namespace Dml::Migration
