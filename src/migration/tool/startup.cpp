#include "migration/tool/startup.h"

#include "common/error_text.h"
#include "common/format.h"
#include "common/non_copyable.h"
#include "common/replace_all.h"
#include "file/file_utils.h"
#include "db/postgresql/statement_cancel.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "migration/tool/database_connect_report.h"
#include "migration/tool/ending_signals.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/live_failure.h"
#include "migration/tool/run_outcome.h"
#include "migration/tool/scoped_ipc_client.h"
#include "migration/tool/tracer.h"
#include "security/security_client.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

namespace Dml::Migration {
namespace {

struct UsageLine {
    int Indent;
    const char* Text;
};

// The usage text, line by line: the blanks that begin a line, then its text (inner and trailing
// blanks belong to the text).
constexpr UsageLine UsageLines[] = {
    {0, "Usage: merrowick <action> [<parameters>]"},
    {0, ""},
    {8, "<action> - migration mode ('copy', 'export', 'import')"},
    {18, "'copy' mode allows to copy data from a live service or DML databases to DML databases"},
    {18, "'export' and 'import' modes allow to perform side-by-side upgrade from Vornic11 KRV "
         "to Pellanor12 KRV"},
    {8, "copy"},
    {18, "merrowick copy <source> <target>"},
    {18, "<source> - source settings"},
    {28, "It may be a connection string to live service or connection string to DML database "
         "(in this case service have to be stopped)."},
    {28, "WARNING: If you are trying to connect to DML database make sure that service is "
         "stopped and no other connections to databases are opened."},
    {28, "service as a source: <hostname> <user> <password> <KRV | WQT | VOV>"},
    {28, "database as a source: <connection_string>"},
    {28, "Examples:"},
    {37, "Connection to live KRV:"},
    {43, "192.168.1.2 user password KRV"},
    {37, "Connection directly to databases:"},
    {43, "sqlite-v2:///var/lib/Corvane/KRV/dml_objects.db3"},
    {18, "<target> - data destination: a connection string to any valid DML DB"},
    {28, "WARNING: If you are trying to move data to DML database make sure that service that "
         "is using it is stopped and no other connections to databases are opened."},
    {28, "Examples:"},
    {37, "Output directly to databases:"},
    {43, "sqlite-v2:///var/lib/Corvane/KRV/dml_objects.db3"},
    {43, "config:///var/lib/Corvane/KRV/dml_postgresql.config"},
    {8, "export"},
    {18, "merrowick export [<krv-address> <username> <password>] <data-package>"},
    {18, "<krv-address> - IP address or hostname for Vornic11 KRV."},
    {18, "<username>    - Vornic11 KRV user."},
    {18, "<password>    - password for Vornic11 KRV user."},
    {28, "NOTE: The next parameters can be omitted: <krv-address> <username> <password>"},
    {34, "In this case KRV databases will be used as a source for data export and KRV service "
         "have to be shut down."},
    {28, "EXAMPLE:"},
    {37, "merrowick export 192.168.0.1 administrator password /path/to/data.package"},
    {37, "merrowick export /path/to/data.package"},
    {8, "import"},
    {18, "merrowick import <data-package> [<krv-address> <username> <password>]|[test]"},
    {18, "<krv-address> - IP address or hostname for Pellanor12 KRV."},
    {18, "<username>    - Pellanor12 KRV user."},
    {18, "<password>    - password for Pellanor12 KRV user."},
    {18, "test          - test run for import from specified package. Pellanor12 KRV won't be "
         "affected anyhow."},
    {28, "EXAMPLE:"},
    {37, "merrowick import /path/to/data.package test"},
    {37, "merrowick import /path/to/data.package 192.168.0.1 administrator password"},
};

constexpr const char16_t* LogDirectoryVariable = u"CORVANE_UPGRADE_LOG";
// The word in the log's name of a run whose action word is none of the actions.
constexpr const char* UnknownActionLogWord = "unsupported";

void WriteErrorLine(const Common::String& line) {
    std::string narrow;
    Common::Utf16ToUtf8(narrow, line.c_str());
    narrow += '\n';
    std::fwrite(narrow.data(), 1, narrow.size(), stderr);
    std::fflush(stderr);
}

void WriteInternalError(const Common::String& text) {
    WriteErrorLine(Common::FormatPlaceholders(u"Internal error '{0}'.", text));
}

// Two digits for month, day, hour, minute and second.
Common::String TwoDigits(int32_t value) {
    const Common::String number = Common::FromUtf8(std::to_string(value));
    return value <= 9 ? Common::FormatPlaceholders(u"0{0}", number) : number;
}

// The program path without ".exe" and ".EXE" (every occurrence), "_" and the action word: the
// log lies beside the program unless the environment names a directory.
std::string MakeLogPrefix(const char* programPath, const char* actionWord) {
    std::string prefix = programPath ? programPath : "";
    prefix = Common::ReplaceAll(prefix, ".exe", "");
    prefix = Common::ReplaceAll(prefix, ".EXE", "");
    return prefix + "_" + actionWord;
}

// The log path moved into the directory the environment names; when that directory cannot be
// used, one warning names it and the path the log goes to instead, and the path stays.
Common::String PlaceLogInDirectory(const Common::String& logPath,
                                   const Common::String& directory, Tracer& console) {
    try {
        const Common::String fileName = FileUtils::GetFileName(logPath);
        const FileUtils::PathParts parts = FileUtils::StatDirectory(directory);
        return FileUtils::JoinPath(parts.Directory, fileName);
    } catch (const Common::Error&) {
        std::string narrow;
        Common::Utf16ToUtf8(narrow, directory.c_str());
        struct stat status {};
        const char* reason = ::stat(narrow.c_str(), &status) != 0 ? std::strerror(errno)
                             : !S_ISDIR(status.st_mode)           ? "Not a directory"
                                                                  : "Cannot be read";
        console.TraceWarning(Common::FormatPlaceholders(
            u"Log directory '{0}' cannot be used: {1}. The verbose log goes to '{2}' instead.",
            directory, Common::FromUtf8(reason), logPath));
        return logPath;
    }
}

struct ActionRow {
    std::u16string_view Word;
    int Counts[2];  // the argument counts accepted (program and action word included)
    const char* Parameters;
};

constexpr ActionRow ActionRows[] = {
    {u"copy", {4, 7}, "2 or 5"},
    {u"export", {3, 6}, "1 or 4"},
    {u"import", {4, 6}, "2 or 4"},
};

const ActionRow* FindActionRow(const Common::String& word) {
    for (const ActionRow& row : ActionRows)
        if (word == row.Word)
            return &row;
    return nullptr;
}

// The one line saying why the command line is not accepted; empty when it is.
Common::String DescribeCommandLineMistake(const Common::String& word, int argumentCount) {
    const ActionRow* row = FindActionRow(word);
    if (!row)
        return Common::FormatPlaceholders(
            u"Unknown action '{0}': the actions are 'copy', 'export' and 'import'.", word);
    if (argumentCount == row->Counts[0] || argumentCount == row->Counts[1])
        return {};
    return Common::FormatPlaceholders(
        u"The '{0}' action takes {1} parameters, not {2}.", word,
        Common::FromUtf8(row->Parameters), Common::FromUtf8(std::to_string(argumentCount - 2)));
}

const Action* GetAction(const Common::String& word, const ActionTable& actions) {
    if (word == u"copy")
        return &actions.Copy;
    if (word == u"export")
        return &actions.Export;
    return &actions.Import;
}

bool IsHelpWord(const char* word) {
    return word && (std::string_view(word) == "--help" || std::string_view(word) == "-h");
}

// The signals that end a run (EndingSignals) during a run: they are blocked in every thread
// started after this (made before the security and IPC clients start their threads) and taken
// by one thread of its own. It writes one ERROR line to the console and the log, after a line
// feed when the progress bar is open, cancels the statements in flight on the run's PostgreSQL
// sessions (the run's threads send and read nothing more), and lets the signal end the process
// (the shell's status 128 + its number): what a killed run leaves is what this one leaves (the
// group in its transaction is not kept; a write in flight to a live server may have been
// applied, which the line says), and no backend of the run goes on with its statement.
class InterruptWatch : public Common::NonCopyable {
public:
    InterruptWatch() {
        sigemptyset(&Signals);
        for (const int signal : EndingSignals)
            sigaddset(&Signals, signal);
        pthread_sigmask(SIG_BLOCK, &Signals, &Previous);
        Watcher = std::thread([this] { Watch(); });
    }
    ~InterruptWatch() {
        Stopping.store(true);
        pthread_kill(Watcher.native_handle(), SIGTERM);
        Watcher.join();
        pthread_sigmask(SIG_SETMASK, &Previous, nullptr);
    }
    void SetLogPath(const Common::String& path) {
        const std::lock_guard<std::mutex> lock(Mutex);
        LogPath = path;
    }

private:
    void Watch() {
        int signal = 0;
        while (sigwait(&Signals, &signal) != 0) {
        }
        if (Stopping.load())
            return;
        // What became of the write in flight, if one is.
        const Common::String text = DescribeInterruption();
        std::string narrow;
        Common::Utf16ToUtf8(narrow, text.c_str());
        const std::string line = (IsProgressBarOpen() ? "\n" : "") + GetTimePrefix() +
                                 "ERROR: " + narrow + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
        {
            const std::lock_guard<std::mutex> lock(Mutex);
            if (!LogPath.empty())
                CreateFileTracer(LogPath)->TraceError(text);
        }
        CMSDB::PostgreSQL::CancelEveryStatement();
        // A target's or source's private copy under TMPDIR goes, though a check is reading it.
        Data::Sqlite::RemovePrivateCopiesAtTheEnd();
        // The signal then takes its course in this thread: a handler an action installed (the
        // export removes its files) runs, and the process ends by the signal as before. No core
        // file is written (SIGQUIT's default): the run ends as SIGTERM ends it, and a core would
        // hold the run's passwords.
        ::prctl(PR_SET_DUMPABLE, 0);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        pthread_kill(pthread_self(), signal);
        _exit(128 + signal);
    }

    sigset_t Signals{};
    sigset_t Previous{};
    std::atomic<bool> Stopping{false};
    std::mutex Mutex;
    Common::String LogPath;
    std::thread Watcher;
};

// Start-up from the security start to the end of the action; errors leave as exceptions.
int RunStarted(int argumentCount, char** arguments, const StartupServices& services,
               InterruptWatch& interrupts) {
    const Common::Error securityResult = services.StartSecurity();
    if (!securityResult.IsSuccess())
        Common::ThrowError(securityResult);

    // Declared before the tracers, so that it outlives them: the client stops last.
    Common::Error ipcResult;
    const std::shared_ptr<void> ipcClient = services.StartIpcClient(ipcResult);
    if (ipcResult.GetCode() != 0)
        WriteErrorLine(Common::FormatPlaceholders(u"Internal error: '{0}'.",
                                                  Common::ErrorToText16(ipcResult)));

    const char* wordText = arguments[1] ? arguments[1] : "";
    const Common::String word = Common::FromUtf8(wordText);
    const std::shared_ptr<Tracer> console = CreateConsoleTracer();
    const bool knownWord = FindActionRow(word) != nullptr;

    // A word that is no action does not name the log: it may be long, or hold a "/".
    Common::String logPath = MakeVerboseLogName(
        MakeLogPrefix(arguments[0], knownWord ? wordText : UnknownActionLogWord), services.Now());
    const Common::String logDirectory = Common::GetEnv(LogDirectoryVariable);
    if (!logDirectory.empty())
        logPath = PlaceLogInDirectory(logPath, logDirectory, *console);

    Common::String createdLogPath;
    Common::String logFailure;
    const std::shared_ptr<Tracer> logFile = CreateNewFileTracer(logPath, createdLogPath, logFailure);
    // One tracer for the whole run, which the action's threads and the database connections'
    // retry reports share.
    const std::shared_ptr<Tracer> tracer =
        CreateSerialTracer(logFile ? CreateDualTracer(console, logFile) : console);
    if (logFile)
        interrupts.SetLogPath(createdLogPath);
    tracer->TraceInfo(Common::FormatPlaceholders(
        u"Checking '{0}' environment variable: {1}", LogDirectoryVariable,
        logDirectory.empty() ? Common::String(u"Not set") : logDirectory));
    tracer->TraceInfo(Common::FormatPlaceholders(u"Checking input for action '{0}'.", word));
    if (logFile)
        tracer->TraceInfo(
            Common::FormatPlaceholders(u"Verbose log will be saved to '{0}'.", createdLogPath));
    else
        tracer->TraceError(Common::FormatPlaceholders(
            u"Verbose log cannot be created at '{0}': {1}. The run goes on without it.", logPath,
            logFailure));

    const Common::String mistake = DescribeCommandLineMistake(word, argumentCount);
    if (!mistake.empty()) {
        tracer->TraceError(mistake);
        PrintUsage();
        return ExitRejected;
    }
    const Action* action = GetAction(word, services.Actions);

    RunOutcome outcome;
    ActionContext context{outcome, services.LiveServices};
    try {
        const DatabaseConnectReport connectReport(tracer);
        if (*action)
            (*action)(argumentCount, arguments, tracer, context);
        else
            RefuseUnavailableAction(argumentCount, arguments, tracer, context);
    } catch (const Common::Error& error) {
        // A PostgreSQL server that refused the login or stayed out of reach is the user's to
        // mend: one line on the console, the whole chain in the verbose log.
        const Common::String refusal = DescribeDatabaseConnectFailure(error);
        if (refusal.empty())
            throw;
        tracer->TraceVerbose(Common::ErrorToText16(error));
        tracer->TraceError(refusal);
        outcome.Refuse();
    }
    const int status = outcome.GetExitStatus();
    // A run that went to its end with failures says so last; a refusal ended with its reason.
    // Each failure had its own ERROR line already: the count is information.
    if (status == ExitObjectsFailed)
        tracer->TraceInfo(Common::FormatPlaceholders(
            u"The {0} finished with {1} failures.", word,
            Common::FromUtf8(
                std::to_string(outcome.GetFailedObjects() + outcome.GetFailedGroups()))));
    return status;
}

}  // namespace

StartupServices MakeStartupServices(Common::LineTag caller) {
    StartupServices services;
    services.StartSecurity = [caller] { return Security::Initialize(caller); };
    services.StartIpcClient = [](Common::Error& startResult) -> std::shared_ptr<void> {
        return std::make_shared<Binding::ScopedIPCClient>(startResult);
    };
    services.Now = [] { return Common::DateTime::NowLocal(); };
    services.LiveServices = CreateLiveServiceAccess();
    services.Actions = GetActions();
    return services;
}

int RunTool(int argumentCount, char** arguments, const StartupServices& services) {
    // Before anything starts: the program alone, "--help" or "-h" asks for the usage text; any
    // other short vector (none at all, or a word without parameters) is not accepted, and a
    // word says what was wrong.
    if (argumentCount >= 2 && IsHelpWord(arguments[1])) {
        PrintUsage();
        return ExitSucceeded;
    }
    if (argumentCount <= 2) {
        if (argumentCount == 2)
            CreateConsoleTracer()->TraceError(
                DescribeCommandLineMistake(Common::FromUtf8(arguments[1]), argumentCount));
        PrintUsage();
        return argumentCount == 1 ? ExitSucceeded : ExitRejected;
    }
    // A write past the file-size limit then fails with EFBIG and is reported like any failed
    // write, instead of ending the process without a word.
    ::signal(SIGXFSZ, SIG_IGN);
    try {
        // A live host or service word that cannot be right refuses the run before anything is
        // started, created or connected: one line on the console, no log.
        const Common::String refusal =
            CheckLiveArguments(Common::FromUtf8(arguments[1]), argumentCount, arguments);
        if (!refusal.empty()) {
            CreateConsoleTracer()->TraceError(refusal);
            return ExitRejected;
        }
        InterruptWatch interrupts;
        return RunStarted(argumentCount, arguments, services, interrupts);
    } catch (const Common::Error& error) {
        WriteInternalError(Common::ErrorToText16(error));
    } catch (const std::exception& error) {
        WriteInternalError(Common::FromUtf8(error.what()));
    } catch (...) {
        WriteInternalError(u"Unknown error.");
    }
    return ExitInternalError;
}

void PrintUsage() {
    for (const UsageLine& line : UsageLines) {
        const std::string text = std::string(static_cast<size_t>(line.Indent), ' ') + line.Text;
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

Common::String MakeVerboseLogName(const std::string& prefix, const Common::DateTime& now) {
    return Common::FormatPlaceholders(
        u"{0}_{1}_{2}_{3}_{4}{5}{6}.log",
        std::vector<Common::String>{
            Common::FromUtf8(prefix), Common::FromUtf8(std::to_string(now.GetYear())),
            TwoDigits(now.GetMonth()), TwoDigits(now.GetDay()), TwoDigits(now.GetHour()),
            TwoDigits(now.GetMinute()), TwoDigits(now.GetSecond())});
}

Common::String MakeVerboseLogName(const std::string& prefix) {
    return MakeVerboseLogName(prefix, Common::DateTime::NowLocal());
}

}  // namespace Dml::Migration
