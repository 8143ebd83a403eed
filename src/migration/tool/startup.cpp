#include "migration/tool/startup.h"

#include "common/error_text.h"
#include "common/format.h"
#include "common/replace_all.h"
#include "file/file_utils.h"
#include "migration/tool/live_arguments.h"
#include "migration/tool/run_outcome.h"
#include "migration/tool/scoped_ipc_client.h"
#include "migration/tool/tracer.h"
#include "security/security_client.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string_view>

namespace Dml::Migration {
namespace {

struct UsageLine {
    int Indent;
    const char* Text;
};

// The usage text, line by line: the blanks that begin a line, then its text (inner and trailing
// blanks belong to the text).
constexpr UsageLine UsageLines[] = {
    {0, "Usage: merrowick.exe <action> [<parameters>]"},
    {0, ""},
    {8, "<action> - migration mode ('copy', 'export', 'import')"},
    {18, "'copy' mode allows to copy data from source to target service or DML databases"},
    {18, "'export-data-from-vornic11-krv'' and 'import-data-to-pellan12-krv' modes allow to "
         "perform side-by-side upgrade from Vornic11 KRV to Pellan12"},
    {8, "copy      "},
    {18, "merrowick.exe copy <source> <target>"},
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
    {43, "sqlite-v2://C:/ProgramData/Corvane/KRV/dml_objects.db3"},
    {18, "<target> - data destination"},
    {28, "There are 3 options for data output: data package, live service or any valid DML DB"},
    {28, "Data package can be used as a source for import option"},
    {28, "WARNING: If you are trying to move data to DML database make sure that service that "
         "is using it is stopped and no other connections to databases are opened."},
    {28, "WARNING: Moving data to live service may affect its behaviour and its own data (for "
         "example, replace or add backup configurations, activities, alerts, etc)."},
    {28, "Examples:"},
    {37, "Output to data package:"},
    {43, "data-package://C:/path/to/data.package"},
    {37, "Output to live KRV:"},
    {43, "192.168.1.2 user password KRV"},
    {37, "Output directly to databases:"},
    {43, "config:///var/lib/Corvane/KRV/dml_postgresql.config"},
    {8, "export"},
    {18, "merrowick.exe export [<krv-address> <username> <password>] <data-package>"},
    {18, "<krv-address> - IP address or hostname for Vornic11 KRV."},
    {18, "<username>    - Vornic11 KRV user."},
    {18, "<password>    - password for Vornic11 KRV user."},
    {28, "NOTE: The next parameters can be omitted: <krv-address> <username> <password>"},
    {34, "In this case KRV databases will be used as a source for data export and KRV service "
         "have to be shut down."},
    {28, "EXAMPLE:"},
    {37, "merrowick export 192.168.0.1 administartor password C:/path/to/data.package"},
    {37, "merrowick export C:/path/to/data.package"},
    {8, "import"},
    {18, "merrowick.exe import <data-package> [<krv-address> <username> <password>]|[<test>]"},
    {18, "<krv-address> - IP address or hostname for Pellan12 KRV."},
    {18, "<username>    - Pellan12 KRV user."},
    {18, "<password>    - password for Pellan12 KRV user."},
    {18, "<test>        - test run for import from specified package. Pellan12 KRV won't be "
         "affected anyhow."},
    {28, "EXAMPLE:"},
    {37, "merrowick import C:/path/to/data.package test"},
    {37, "merrowick import C:/path/to/data.package 192.168.0.1 administartor password"},
};
static_assert(std::size(UsageLines) == 48);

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

// The log path moved into the directory the environment names; on failure the console says
// why and the path stays.
Common::String PlaceLogInDirectory(const Common::String& logPath,
                                   const Common::String& directory, Tracer& console) {
    try {
        const Common::String fileName = FileUtils::GetFileName(logPath);
        const FileUtils::PathParts parts = FileUtils::StatDirectory(directory);
        return FileUtils::JoinPath(parts.Directory, fileName);
    } catch (const Common::Error& error) {
        console.TraceError(Common::FormatPlaceholders(
            u"Failed to access specified directory '{0}'. Reason: {1}", directory,
            Common::ErrorToText16(error)));
        return logPath;
    }
}

// The action for the word when the argument count fits it; the word and count are known
// (accepted) or not (refused) through the flags.
const Action* ChooseAction(const Common::String& word, int argumentCount,
                           const ActionTable& actions, bool& knownWord) {
    const struct {
        std::u16string_view Word;
        int Counts[2];
        const Action* Entry;
    } table[] = {
        {u"copy", {4, 7}, &actions.Copy},
        {u"export", {3, 6}, &actions.Export},
        {u"import", {4, 6}, &actions.Import},
    };
    knownWord = false;
    for (const auto& row : table) {
        if (word != row.Word)
            continue;
        knownWord = true;
        if (argumentCount == row.Counts[0] || argumentCount == row.Counts[1])
            return row.Entry;
        return nullptr;
    }
    return nullptr;
}

// Start-up from the security start to the end of the action; errors leave as exceptions.
int RunStarted(int argumentCount, char** arguments, const StartupServices& services) {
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
    bool knownWord = false;
    const Action* action = ChooseAction(word, argumentCount, services.Actions, knownWord);

    // A word that is no action does not name the log: it may be long, or hold a "/".
    Common::String logPath = MakeVerboseLogName(
        MakeLogPrefix(arguments[0], knownWord ? wordText : UnknownActionLogWord), services.Now());
    const Common::String logDirectory = Common::GetEnv(LogDirectoryVariable);
    if (!logDirectory.empty())
        logPath = PlaceLogInDirectory(logPath, logDirectory, *console);

    Common::String createdLogPath;
    Common::String logFailure;
    const std::shared_ptr<Tracer> logFile = CreateNewFileTracer(logPath, createdLogPath, logFailure);
    const std::shared_ptr<Tracer> tracer = logFile ? CreateDualTracer(console, logFile) : console;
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

    if (!action) {
        if (!knownWord)
            tracer->TraceInfo(Common::FormatPlaceholders(u"Unsupported action '{0}'.", word));
        PrintUsage();
        return ExitRejected;
    }

    RunOutcome outcome;
    ActionContext context{outcome, services.LiveServices};
    if (*action)
        (*action)(argumentCount, arguments, tracer, context);
    else
        RefuseUnavailableAction(argumentCount, arguments, tracer, context);
    return outcome.GetExitStatus();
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
    // Before anything starts: the program alone asks for the usage text; any other short
    // vector (none at all, or an action word without its parameters) is not accepted.
    if (argumentCount <= 2) {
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
        return RunStarted(argumentCount, arguments, services);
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
