#include "db/postgresql/connection.h"

#include "common/error_params.h"
#include "common/format.h"
#include "common/number.h"
#include "common/secret_text.h"
#include "common/text_utils.h"
#include "common/thread.h"
#include "db/postgresql/connect_attempt.h"
#include "db/data_errors.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/liveness_probe.h"
#include "db/postgresql/statement_cancel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <poll.h>
#include <sys/socket.h>

namespace CMSDB::PostgreSQL {

namespace {

const char TypeMapQuery[] =
    "SELECT 'bigint'::regtype::oid, 'bit'::regtype::oid, 'bytea'::regtype::oid, "
    "'float'::regtype::oid, 'int'::regtype::oid, 'interval'::regtype::oid, "
    "'text'::regtype::oid, 'timestamp'::regtype::oid, 'uuid'::regtype::oid, "
    "'varchar'::regtype::oid";

std::mutex SettingsLock;
Detail::OpenSettings CurrentSettings;
std::atomic<uint32_t> CurrentAnswerBoundMs{AnswerBoundMs};
std::atomic<uint32_t> CurrentProbeBoundMs{ProbeBoundMs};
std::atomic<uint32_t> CurrentUncertainBoundMs{UncertainBoundMs};
ConnectRetryObserver RetryObserver;
ServerWaitObserver WaitObserver;

// The names of the parameters the record of a failed Open carries.
constexpr const char* FailureHost = "host";
constexpr const char* FailurePort = "port";
constexpr const char* FailureDatabase = "database";
constexpr const char* FailureUser = "user";
constexpr const char* FailureReason = "reason";
constexpr const char* FailureAttempt = "attempt";
constexpr const char* FailureAttempts = "attempts";
constexpr const char* FailureRefused = "refused";

// A text holding no statement (only comments or blanks, as a script may) runs nothing, which
// the server answers as an empty query: it succeeded.
bool Succeeded(const PGresult* result) {
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
}

// Class 53, insufficient resources, worded by its subclass. Only a full disk (53100) is a write
// that failed for lack of room, after which every further one fails the same way; memory,
// connections and configured limits are the server's own state and are named as such.
Common::Error InsufficientResourcesRecord(const char* state) {
    const Common::String code = Common::FromUtf8(state);
    if (std::strcmp(state, "53100") == 0)
        return Data::MakeError(
            Data::ErrorNoRoom,
            Common::FormatPlaceholders(
                u"The database server has no room left on its disk (SQLSTATE {0}).", code),
            Data::TraceFailure, COMMON_LINE_TAG);
    const char16_t* text = u"The database server lacks resources (SQLSTATE {0}).";
    if (std::strcmp(state, "53200") == 0)
        text = u"The database server is out of memory (SQLSTATE {0}).";
    else if (std::strcmp(state, "53300") == 0)
        text = u"The database server has too many connections (SQLSTATE {0}).";
    else if (std::strcmp(state, "53400") == 0)
        text = u"The database server has reached a configured limit (SQLSTATE {0}).";
    return Data::MakeError(Data::ErrorServerResources, Common::FormatPlaceholders(text, code),
                           Data::TraceFailure, COMMON_LINE_TAG);
}

// The limits a session has, as the server told them when the link opened.
struct SessionLimits {
    bool Statement = false;
    bool Lock = false;
};

// A statement the server cancelled: at its statement_timeout, its lock_timeout, or on a cancel
// request (an operator's pg_cancel_backend). Known by the SQLSTATE and the session's limits;
// the server's text, in whatever language it writes, only tells a cancel apart when the session
// has a statement_timeout. Null for any other failure.
Common::Error CancellationRecord(const char* state, const char* message, SessionLimits limits) {
    const char16_t* text = nullptr;
    bool requested = false;
    if (std::strcmp(state, "57014") == 0) {
        requested = !std::strstr(message, "statement timeout") &&
                    (!limits.Statement || std::strstr(message, "user request"));
        text = requested
                   ? u"The database server cancelled a statement on request (an operator's "
                     u"pg_cancel_backend, or a tool of the server's administrator) "
                     u"(SQLSTATE {0})."
                   : u"The database server cancelled a statement that ran longer than its "
                     u"statement_timeout (SQLSTATE {0}).";
    } else if (std::strcmp(state, "55P03") == 0) {
        text = limits.Lock || std::strstr(message, "lock timeout")
                   ? u"The database server cancelled a statement that waited for a lock longer "
                     u"than its lock_timeout (SQLSTATE {0})."
                   : u"The database server refused a statement a lock it could not take at once "
                     u"(SQLSTATE {0}).";
    }
    if (!text)
        return Common::Error();
    return Common::MakeParameterError(
        Data::ErrorServerLimit,
        Common::LocalizeMessage(Common::FormatPlaceholders(text, Common::FromUtf8(state))).c_str(),
        COMMON_LINE_TAG,
        {Common::NumberParameter(Data::ServerLimitRequested, requested ? 1 : 0),
         Common::NumberParameter("TraceLevel", Data::TraceFailure)});
}

// The server's message as lines show it: without the excerpt of the statement libpq adds
// ("LINE 1: ..." and its caret line), which is cut around the error's position where a secret
// may have lost its keyword (the failure's own line shows the whole statement), and with the
// secrets of what is left (a value the server echoes, a statement its context names) masked.
std::string ShownServerMessage(const char* message, std::string_view statement) {
    std::string kept;
    bool caretNext = false;
    for (std::string_view rest(message); !rest.empty();) {
        const size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t digits = line.find_first_not_of("0123456789", 5);
        if (line.starts_with("LINE ") && digits != std::string_view::npos && digits > 5 &&
            line[digits] == ':') {
            caretNext = true;
            continue;
        }
        if (caretNext && line.find_first_not_of(" ^") == std::string_view::npos) {
            caretNext = false;
            continue;
        }
        caretNext = false;
        kept.append(line);
        if (end != std::string_view::npos)
            kept += '\n';
    }
    return Common::HideSecretsOf(kept, statement);
}

// The server's message of a failed result (libpq's own when there is no result at all) about
// the statement, whose secrets it shows nowhere.
Common::Error ErrorFromResult(const PGresult* result, PGconn* handle, SessionLimits limits,
                              std::string_view statement) {
    if (Succeeded(result))
        return Common::Error();
    const char* message = result ? PQresultErrorMessage(result)
                                 : (handle ? PQerrorMessage(handle) : "");
    Common::Error error = MakePgError(
        ErrorCode::QueryFailed, Common::FromUtf8(ShownServerMessage(message, statement)),
        COMMON_LINE_TAG);
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strncmp(state, "53", 2) == 0)
        error.SetSubError(InsufficientResourcesRecord(state));
    if (state) {
        const Common::Error cancelled = CancellationRecord(state, message, limits);
        if (!cancelled.IsSuccess())
            error.SetSubError(cancelled);
        if (std::strcmp(state, "57P05") == 0)
            error.SetSubError(MakePgError(
                ErrorCode::IdleSessionEnded,
                u"The database server ended the session after its idle_session_timeout "
                u"(SQLSTATE 57P05).",
                COMMON_LINE_TAG));
    }
    return error;
}

Common::Error ErrorFromConnection(PGconn* handle) {
    if (PQstatus(handle) != CONNECTION_BAD)
        return Common::Error();
    return MakePgError(ErrorCode::OpenFailed,
                       Common::FromUtf8(Detail::ConnectFailureText(handle)), COMMON_LINE_TAG);
}

// libpq's texts of an open connection, which are UTF-8 (the string they came from was).
Common::String HandleText(const char* text) { return Common::FromUtf8(text); }

// A failed attempt as libpq saw it: the address it tried last, the login and the reason. A
// string libpq refused before it tried a server (a service no file defines) has no address:
// its database and user are then the string's own.
ConnectFailure DescribeFailedAttempt(PGconn* handle, const std::string& connectionString,
                                     const std::string& text, uint32_t attempt,
                                     uint32_t attempts, bool refused) {
    ConnectFailure failure;
    if (handle) {
        failure.Host = HandleText(PQhost(handle));
        failure.Port = HandleText(PQport(handle));
        failure.Database = HandleText(PQdb(handle));
        failure.User = HandleText(PQuser(handle));
    }
    if (failure.Host.empty() && failure.Database.empty()) {
        PQconninfoOption* options = PQconninfoParse(connectionString.c_str(), nullptr);
        for (PQconninfoOption* option = options; option && option->keyword; ++option) {
            const std::string keyword = option->keyword;
            if (option->val && keyword == "dbname")
                failure.Database = HandleText(option->val);
            else if (option->val && keyword == "user")
                failure.User = HandleText(option->val);
        }
        PQconninfoFree(options);
    }
    failure.Reason = Common::FromUtf8(Detail::ConnectFailureReason(text).c_str());
    failure.Attempt = attempt;
    failure.Attempts = attempts;
    failure.Refused = refused;
    return failure;
}

// The cause of a failed Open: 0x007F0064 with libpq's text, carrying the failure's parts.
Common::Error MakeConnectFailureError(const std::string& text, const ConnectFailure& failure) {
    return Common::MakeParameterError(
        ErrorCode::OpenFailed, Common::FromUtf8(text.c_str()), COMMON_LINE_TAG,
        {Common::Text16Parameter(FailureHost, failure.Host),
         Common::Text16Parameter(FailurePort, failure.Port),
         Common::Text16Parameter(FailureDatabase, failure.Database),
         Common::Text16Parameter(FailureUser, failure.User),
         Common::Text16Parameter(FailureReason, failure.Reason),
         Common::NumberParameter(FailureAttempt, failure.Attempt),
         Common::NumberParameter(FailureAttempts, failure.Attempts),
         Common::NumberParameter(FailureRefused, failure.Refused ? 1 : 0),
         Common::NumberParameter("TraceLevel", 1)});
}

// Calls the observer the slot holds, if any, outside SettingsLock: an observer may take locks
// of its own or change the settings.
template <typename Observer, typename Event>
void Notify(const Observer& slot, const Event& event) {
    Observer observer;
    {
        std::lock_guard<std::mutex> hold(SettingsLock);
        observer = slot;
    }
    if (observer)
        observer(event);
}

void ReportRetry(const ConnectFailure& failure) { Notify(RetryObserver, failure); }

void ReportWait(const ServerWait& wait) { Notify(WaitObserver, wait); }

using Clock = std::chrono::steady_clock;

bool IsCopyStart(const PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

// The connection works libpq in its nonblocking mode and waits on the socket itself, so that
// every wait for the server has a bound: a server that gives no sign of life (no answer, no room
// taken for what is sent) for the connection's bound is given up, its socket shut as a crashed
// server leaves it, and the link counts as broken from then on.
class ConnectionImpl final : public PGConnection {
public:
    ~ConnectionImpl() override {
        if (Handle)
            PQfinish(Handle);
    }

    void BeginTransaction() override {
        if (!Handle)
            return;
        Execute(LevelBegin(Depth), nullptr);
        if (Depth++ == 0)
            FirstFailure = Common::Error();
    }

    void Commit() override {
        if (!Handle)
            return;
        if (Unsaved > 0) {
            --Unsaved;  // no savepoint of its own: its work stands or falls with the level around it
            return;
        }
        if (Depth == 0)
            return ThrowIfBroken();
        if (--Depth == 0)
            CommitOutermost();
        // An inner level's savepoint stays; the outermost COMMIT commits it.
    }

    void Rollback() override {
        if (!Handle)
            return;
        if (Unsaved > 0) {
            --Unsaved;  // nothing to roll back to; the transaction stays failed for its owner
            return;
        }
        if (Depth == 0)
            return ThrowIfBroken();
        // Lowered first: a failed ROLLBACK still leaves the level.
        --Depth;
        if (Depth == 0)
            FirstFailure = Common::Error();
        Execute(Depth == 0 ? std::string("ROLLBACK") : "ROLLBACK TO T" + std::to_string(Depth),
                nullptr);
        // Back at a savepoint taken before the failure, the transaction is usable again.
        if (Depth != 0 && PQtransactionStatus(Handle) == PQTRANS_INTRANS)
            FirstFailure = Common::Error();
    }

    void Close() override {
        Key.reset();
        if (Handle) {
            PQfinish(Handle);
            Handle = nullptr;
        }
        Silence = Common::Error();
        Backend = Detail::BackendIdentity();
        Sent = Detail::Exchange();
    }

    bool IsOpen() override {
        const ConnStatusType status = PQstatus(Handle);
        return status != CONNECTION_BAD && status != CONNECTION_STARTED && Silence.IsSuccess();
    }

    // A clone is opened from the whole string this connection was opened with, so every
    // parameter (TLS demands, service, options, target_session_attrs) holds for it as well.
    std::unique_ptr<PGConnection> Clone() override {
        std::unique_ptr<PGConnection> clone = CreateConnection();
        clone->Open(OpenedWith);
        return clone;
    }

    void Execute(const Common::String& sql, std::unique_ptr<Recordset>* recordset) override {
        Execute(ConvertToUtf8(sql), recordset);
    }

    void Execute(const std::string& sql, std::unique_ptr<Recordset>* recordset) override {
        ProcessQueryResult(sql, Exec(sql), recordset);
    }

    void ExecuteParameterized(const std::shared_ptr<Query>& query,
                              std::unique_ptr<Recordset>* recordset) override {
        if (!query)
            return;
        const std::string text = query->Text();
        const ParameterList parameters = query->Parameters();
        const size_t n = parameters.size();
        const uint32_t bytea = Types ? Types->GetOid(TypeMap::Bytea) : 0;
        std::vector<const char*> values(n);
        std::vector<Oid> types(n);
        std::vector<int> lengths(n);
        std::vector<int> formats(n);
        for (size_t i = 0; i < n; ++i) {
            // An entry left empty goes as SQL NULL of no type.
            const QueryParameter* parameter = parameters[i].get();
            if (!parameter)
                continue;
            values[i] = parameter->Value();
            const uint32_t type = parameter->Type();
            types[i] = SendParameterTypes || (type == bytea && type != 0) ? type : 0;
            lengths[i] = parameter->Length();
            formats[i] = parameter->Format();
        }
        PGresult* result = nullptr;
        NoteSent(text);
        if (Handle && PQsendQueryParams(Handle, text.c_str(), static_cast<int>(n), types.data(),
                                        values.data(), lengths.data(), formats.data(), 0) == 1)
            result = CollectResults();
        ProcessQueryResult(text, result, recordset);
    }

    void ExecuteInlined(const std::shared_ptr<Query>& query,
                        std::unique_ptr<Recordset>* recordset) override {
        if (!query)
            return;
        const std::string text = query->Text();
        static const TypeMap NoTypes({});
        const std::string inlined =
            InlineParameters(Handle, Types ? *Types : NoTypes, text, query->ParametersRef());
        Execute(inlined, recordset);
    }

    std::string InlinedText(const std::shared_ptr<Query>& query) override {
        static const TypeMap NoTypes({});
        return InlineParameters(Handle, Types ? *Types : NoTypes, query->Text(),
                                query->ParametersRef());
    }

    void BeginAndExecutePipelined(const std::vector<std::string>& statements,
                                  uint32_t levels) override {
        if (!Handle) {
            for (uint32_t i = 0; i < levels; ++i)
                BeginTransaction();
            return ExecutePipelined(statements);
        }
        std::vector<std::string> begun;
        begun.reserve(statements.size() + levels);
        for (uint32_t i = 0; i < levels; ++i)
            begun.push_back(LevelBegin(Depth + i));
        begun.insert(begun.end(), statements.begin(), statements.end());
        size_t failedAt = begun.size();
        const Common::Error failed = RunPipelined(begun, failedAt);
        // The levels whose BEGIN or SAVEPOINT ran are open on the server, also when a later
        // statement failed: the caller ends them.
        const uint32_t ran = static_cast<uint32_t>(std::min<size_t>(failedAt, levels));
        if (Depth == 0 && ran > 0)
            FirstFailure = Common::Error();
        Depth += ran;
        // A nested level whose savepoint the server refused (its transaction had failed before)
        // is still the caller's to end; it ends without a statement.
        if (Depth > 0)
            Unsaved += levels - ran;
        if (!failed.IsSuccess())
            Common::ThrowError(failed);
    }

    void ExecutePipelined(const std::vector<std::string>& statements) override {
        size_t failedAt = statements.size();
        const Common::Error failed = RunPipelined(statements, failedAt);
        if (!failed.IsSuccess())
            Common::ThrowError(failed);
    }

    void ExecutePipelinedRows(const std::vector<std::string>& statements,
                              std::vector<std::unique_ptr<Recordset>>& results) override {
        results.clear();
        size_t failedAt = statements.size();
        const Common::Error failed = RunPipelined(statements, failedAt, &results);
        // A failure sent before any answer came names a statement whose answer may have come
        // all the same: only the answers before the failed one count.
        if (results.size() > failedAt)
            results.resize(failedAt);
        if (!failed.IsSuccess())
            Common::ThrowError(failed);
    }

    void CopyRows(const std::string& statement, const std::string& lines) override {
        if (!StartCopy(statement))
            return;
        PutCopyRows(lines);
        EndCopy();
    }

    bool StartCopy(const std::string& statement) override {
        PGresult* started = Exec(statement);
        if (PQresultStatus(started) != PGRES_COPY_IN) {
            ProcessQueryResult(statement, started, nullptr);
            return false;
        }
        PQclear(started);
        CopyStatement = statement;
        CopySent = true;
        return true;
    }

    void PutCopyRows(const std::string& lines) override {
        // Sent in pieces that libpq's int lengths hold; each waits while the server is busy with
        // the rows before, within the bound.
        constexpr size_t Piece = 1 << 20;
        for (size_t at = 0; CopySent && at < lines.size(); at += Piece) {
            const size_t size = std::min(Piece, lines.size() - at);
            CopySent = Queued([&] {
                return PQputCopyData(Handle, lines.data() + at, static_cast<int>(size));
            }) && FlushOut();
        }
    }

    void EndCopy() override {
        // A piece that could not be sent ends the COPY as failed rather than with part of the
        // rows.
        PGresult* result = nullptr;
        if (Queued([this] {
                return PQputCopyEnd(Handle, CopySent ? nullptr : "the rows could not be sent");
            }) && FlushOut()) {
            result = NextResult();
            while (PGresult* more = NextResult())
                PQclear(more);
        }
        ProcessQueryResult(CopyStatement, result, nullptr);
    }

    void CancelCopy() override {
        if (!Queued([this] { return PQputCopyEnd(Handle, "the transaction was rolled back"); }) ||
            !FlushOut())
            return;
        while (PGresult* result = NextResult())
            PQclear(result);
    }

    // Waits on the socket until the deadline as every wait does until its bound: a server that
    // stopped answering (or a link that went silent) cannot hold the caller longer.
    bool ExecuteWithin(const std::string& text, uint32_t milliseconds,
                       Common::Error& failure) override {
        Deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
        PGresult* kept = nullptr;
        NoteSent(text);
        const bool sent = Handle && PQsendQuery(Handle, text.c_str()) == 1;
        if (sent)
            kept = CollectResults();
        Deadline = Clock::time_point::max();
        if (!Silence.IsSuccess()) {
            PQclear(kept);
            failure = MakePgError(
                ErrorCode::QueryFailed,
                Common::FormatPlaceholders(
                    u"The server did not answer '{0}' within {1} ms.",
                    Common::HideStatementSecrets(text),
                    Common::FromUtf8(std::to_string(milliseconds))),
                COMMON_LINE_TAG);
            failure.SetSubError(Silence);
            Close();
            return false;
        }
        failure = ErrorFromResult(kept, Handle, Limits, text);
        PQclear(kept);
        return failure.IsSuccess();
    }

    void TellLockWaitsAfter(uint32_t milliseconds) override { LockWaitMs = milliseconds; }

    void EndStatements(const Common::Error& why) override {
        const std::lock_guard<std::mutex> hold(EndLock);
        if (!Ending.load()) {
            EndWhy = why;
            Ending = true;
        }
    }

    // Sends the statements in one pipeline and reads every answer. Returns the first failure
    // (success when there is none) with the index of its statement in failedAt. Given results,
    // the rows of each statement that succeeded before the first failure go there, in order.
    Common::Error RunPipelined(const std::vector<std::string>& statements, size_t& failedAt,
                               std::vector<std::unique_ptr<Recordset>>* results = nullptr) {
        failedAt = statements.size();
        if (statements.empty())
            return Common::Error();
        if (!Handle || PQenterPipelineMode(Handle) != 1)
            return ExecuteEach(statements, failedAt, results);
        // Sent in blocking mode: the answers of the statements are a few bytes each, and the
        // callers send at most some thousand at once, far below what the socket buffers hold
        // while the server waits for its answers to be read.
        NoteSent(statements.front());
        Sent.Last = statements.back();
        size_t sent = 0;
        for (; sent < statements.size(); ++sent)
            if (PQsendQueryParams(Handle, statements[sent].c_str(), 0, nullptr, nullptr, nullptr,
                                  nullptr, 0) != 1)
                break;
        Common::Error first;
        // A send that failed knows no more than libpq; the server's own error (a session it
        // ended, with its SQLSTATE) may still come as a result, and then names the failure.
        bool sendFailed = false;
        if ((PQpipelineSync(Handle) != 1 || !FlushOut()) && first.IsSuccess()) {
            failedAt = sent < statements.size() ? sent : 0;
            first = FailureOf(nullptr, statements[failedAt]);
            sendFailed = true;
        }
        // Every statement sent answers with its results and a null; the sync with its own.
        for (size_t i = 0; i < sent; ++i) {
            while (PGresult* result = NextResult()) {
                const ExecStatusType status = PQresultStatus(result);
                if (status != PGRES_PIPELINE_ABORTED && !Succeeded(result) &&
                    (first.IsSuccess() ||
                     (sendFailed && PQresultErrorField(result, PG_DIAG_SQLSTATE)))) {
                    first = FailureOf(result, statements[i]);
                    failedAt = i;
                    sendFailed = false;
                }
                if (results && first.IsSuccess() && Succeeded(result) && results->size() == i) {
                    results->push_back(MakeRecordset(result));
                    continue;
                }
                PQclear(result);
            }
        }
        while (PGresult* result = NextResult()) {
            const bool sync = PQresultStatus(result) == PGRES_PIPELINE_SYNC;
            PQclear(result);
            if (sync)
                break;
        }
        PQexitPipelineMode(Handle);
        if (sent < statements.size() && first.IsSuccess()) {
            first = FailureOf(nullptr, statements[sent]);
            failedAt = sent;
        }
        if (first.IsSuccess())
            return first;
        // The server skipped what followed the failed statement: it shows that one last.
        Sent.Last = statements[failedAt];
        Common::Error error = MakePgError(
            ErrorCode::QueryFailed,
            Common::FormatPlaceholders(u"Query '{0}' failed to execute.",
                                       Common::HideStatementSecrets(statements[failedAt])),
            COMMON_LINE_TAG);
        error.SetSubError(first);
        NoteFailure(error);
        return error;
    }

    void Open(const Common::String& connectionString) override {
        const Detail::OpenSettings settings = Detail::GetOpenSettings();
        const std::string text = ConvertToUtf8(connectionString);
        OpenedWith = connectionString;
        for (uint32_t attempt = 1;; ++attempt) {
            Close();
            const Detail::ConnectResult result = Detail::ConnectOnce(text);
            Handle = result.Handle;
            if (result.Connected) {
                // The server's notices ("table ... does not exist, skipping") are no failures;
                // libpq would print them on standard error, which belongs to the program.
                PQsetNoticeProcessor(Handle, [](void*, const char*) {}, nullptr);
                // Every wait for the server is the connection's own, within its bound.
                if (PQsetnonblocking(Handle, 1) != 0) {
                    Close();
                    Common::ThrowError(MakePgError(ErrorCode::OpenFailed,
                                                   u"The connection cannot work without blocking.",
                                                   COMMON_LINE_TAG));
                }
                // From here on an interrupt of the process cancels what the link runs.
                Key = std::make_unique<CancelKey>(Handle);
                BoundMs = Detail::GetAnswerBoundMs();
                ProbeMs = Detail::GetProbeBoundMs();
                UncertainMs = Detail::GetUncertainBoundMs();
                // A server that crashed or restarted while the session was being set up is
                // tried again as one that could not be reached: in the same series of attempts.
                try {
                    const std::string unkept = SetUpSession(settings);
                    if (unkept.empty())
                        break;
                    ConnectFailure failure =
                        DescribeFailedAttempt(Handle, text, unkept, attempt, settings.Attempts, true);
                    failure.Reason = Common::FromUtf8(unkept);
                    Close();
                    Common::Error error = MakePgError(
                        ErrorCode::OpenFailed,
                        Common::FormatPlaceholders(u"Can not open PostgreSQL connection {0} times",
                                                   std::to_string(attempt)),
                        COMMON_LINE_TAG);
                    error.SetSubError(MakeConnectFailureError(unkept, failure));
                    Common::ThrowError(error);
                } catch (const Common::Error&) {
                    if (!Handle || PQstatus(Handle) != CONNECTION_BAD)
                        throw;
                    const std::string message = Detail::ConnectFailureText(Handle);
                    ConnectFailure failure = DescribeFailedAttempt(Handle, text, message, attempt,
                                                                   settings.Attempts, false);
                    Close();
                    if (attempt >= settings.Attempts) {
                        Common::Error failed = MakePgError(
                            ErrorCode::OpenFailed,
                            Common::FormatPlaceholders(
                                u"Can not open PostgreSQL connection {0} times",
                                std::to_string(attempt)),
                            COMMON_LINE_TAG);
                        failed.SetSubError(MakeConnectFailureError(message, failure));
                        Common::ThrowError(failed);
                    }
                    ReportRetry(failure);
                    Common::Sleep(settings.PauseMs);
                    continue;
                }
            }
            // A failure that another attempt would repeat is not asked again.
            const bool refused = result.Final || Detail::IsFinalConnectFailure(Handle);
            const std::string message =
                result.TimedOut ? result.TimeoutText : Detail::ConnectFailureText(Handle);
            ConnectFailure failure =
                DescribeFailedAttempt(Handle, text, message, attempt, settings.Attempts, refused);
            // libpq's refusal of a writable session does not say why the server's are not: a
            // session that asks for none does.
            if (refused && failure.Reason == u"session is read-only") {
                const std::string cause = Detail::ReadOnlyCause(text);
                if (!cause.empty())
                    failure.Reason = Common::FromUtf8(
                        "target_session_attrs asks for a writable session, and " + cause);
            }
            // A handle given up while it was still connecting is no connection.
            if (PQstatus(Handle) != CONNECTION_BAD)
                Close();
            if (attempt >= settings.Attempts || refused) {
                Common::Error error = MakePgError(
                    ErrorCode::OpenFailed,
                    Common::FormatPlaceholders(u"Can not open PostgreSQL connection {0} times",
                                               std::to_string(attempt)),
                    COMMON_LINE_TAG);
                error.SetSubError(MakeConnectFailureError(message, failure));
                Common::ThrowError(error);
            }
            ReportRetry(failure);
            Common::Sleep(settings.PauseMs);
        }
    }

    // What every session runs once it is connected: the backend's identity, the types, the
    // server's version and the session's settings. Returns, for a session through a pooler, the
    // reason its server connections cannot serve it (Detail::UnkeptSettingReason); else empty.
    std::string SetUpSession(const Detail::OpenSettings& settings) {
        LearnBackend();
        LoadTypeMap();
        int32_t version = settings.ServerVersion;
        if (version == 0) {
            std::unique_ptr<Recordset> recordset;
            Execute(std::string("SHOW server_version_num"), &recordset);
            version = static_cast<int32_t>(recordset->GetInt(0));
        }
        for (const std::string& statement : Detail::SettingsStatements(version))
            Execute(statement, nullptr);
        // Through a pooler (libpq's backend number is the pooler's own) the session's later
        // transactions may run on server connections that never got its settings: what those
        // start with is asked once.
        if (!Backend.Learned || Backend.Pid == PQbackendPID(Handle))
            return std::string();
        std::unique_ptr<Recordset> defaults;
        Execute(std::string(Detail::SettingDefaultsQuery), &defaults);
        std::vector<std::pair<std::string, std::string>> values;
        for (; defaults && defaults->TestState(EndOfRows) == 0; defaults->Move(1, FromCurrent))
            values.emplace_back(defaults->GetNarrowString(0), defaults->GetNarrowString(1));
        return Detail::UnkeptSettingReason(values, version);
    }

    std::shared_ptr<TypeMap> GetTypeMap() override { return Types; }

    PGTransactionStatusType TransactionStatus() const {
        return Handle ? PQtransactionStatus(Handle) : PQTRANS_UNKNOWN;
    }

    bool ReachesServerDirectly() const {
        return Handle && PQstatus(Handle) == CONNECTION_OK && Backend.Learned &&
               Backend.Pid == PQbackendPID(Handle);
    }

    // The socket shut under libpq, which finds the link gone only when it next uses it.
    void CutLink() {
        if (Handle)
            shutdown(PQsocket(Handle), SHUT_RDWR);
    }

    bool WentSilent() const { return !Silence.IsSuccess(); }

    Detail::SecondSession AskSecondSession(uint32_t boundMs) {
        if (!Handle || PQstatus(Handle) != CONNECTION_OK)
            return Detail::SecondSession::Failed;
        return Detail::AskSecondSession(Handle, boundMs);
    }

    // The database as the server tells it (DatabaseIdentityQuery); else, when the server does
    // not answer that, the client's view: the server's address as the link reached it (its
    // socket directory for a local one), its port and the database.
    std::string DatabaseKey() {
        if (!Handle || PQstatus(Handle) != CONNECTION_OK)
            return std::string();
        try {
            std::unique_ptr<Recordset> identity;
            Execute(std::string(DatabaseIdentityQuery), &identity);
            if (identity && identity->TestState(EndOfRows) == 0)
                return identity->GetNarrowString(0);
        } catch (const Common::Error&) {
        }
        if (!Handle || PQstatus(Handle) != CONNECTION_OK)
            return std::string();
        const char* address = PQhostaddr(Handle);
        if (!address || !*address)
            address = PQhost(Handle);
        const char* port = PQport(Handle);
        const char* database = PQdb(Handle);
        return "client:" + std::string(address ? address : "") + "|" + (port ? port : "") + "|" +
               (database ? database : "");
    }

    void SetSendParameterTypes(bool send) override { SendParameterTypes = send; }

private:
    Common::Error ExecuteEach(const std::vector<std::string>& statements, size_t& failedAt,
                              std::vector<std::unique_ptr<Recordset>>* results = nullptr) {
        for (failedAt = 0; failedAt < statements.size(); ++failedAt) {
            try {
                std::unique_ptr<Recordset> rows;
                Execute(statements[failedAt], results ? &rows : nullptr);
                if (results)
                    results->push_back(std::move(rows));
            } catch (const Common::Error& error) {
                return error;
            }
        }
        return Common::Error();
    }

    static std::string LevelBegin(uint32_t depth) {
        return depth == 0 ? std::string("BEGIN") : "SAVEPOINT T" + std::to_string(depth);
    }

    // The first failure that left the open transaction failed: the cause a refused commit names.
    void NoteFailure(const Common::Error& error) {
        if (FirstFailure.IsSuccess() && Handle &&
            PQtransactionStatus(Handle) == PQTRANS_INERROR)
            FirstFailure = error;
    }

    // COMMIT of a transaction in which a statement failed is answered with the tag "ROLLBACK"
    // and no error: every write of it is gone, and the caller must hear so.
    void CommitOutermost() {
        const bool failed = PQtransactionStatus(Handle) == PQTRANS_INERROR;
        const Common::Error cause = std::exchange(FirstFailure, Common::Error());
        static const std::string CommitStatement = "COMMIT";
        PGresult* result = Exec(CommitStatement);
        const bool rolledBack =
            failed || (Succeeded(result) && std::strcmp(PQcmdStatus(result), "ROLLBACK") == 0);
        ProcessQueryResult(CommitStatement, result, nullptr);
        if (!rolledBack)
            return;
        Common::Error error = MakePgError(ErrorCode::QueryFailed,
                                          u"Transaction was rolled back by the server.",
                                          COMMON_LINE_TAG);
        if (!cause.IsSuccess())
            error.SetSubError(cause);
        Common::ThrowError(error);
    }

    void ThrowIfBroken() {
        const Common::Error error = ErrorFromConnection(Handle);
        if (!error.IsSuccess())
            Common::ThrowError(error);
    }

    // The link's backend, as the server names it through the link (a pooler's own number is
    // libpq's), and the session's limits. A server that does not answer leaves it unknown.
    void LearnBackend() {
        PGresult* result = Exec(Detail::BackendIdentityQuery);
        if (Succeeded(result) && PQntuples(result) == 1 && PQnfields(result) == 5) {
            Backend.Learned = true;
            Backend.Pid = std::atoi(PQgetvalue(result, 0, 0));
            Backend.BackendStart = PQgetvalue(result, 0, 1);
            Backend.ServerStart = PQgetvalue(result, 0, 2);
            Limits.Statement = std::strcmp(PQgetvalue(result, 0, 3), "1") == 0;
            Limits.Lock = std::strcmp(PQgetvalue(result, 0, 4), "1") == 0;
        }
        PQclear(result);
        ThrowIfBroken();
    }

    // A failed load leaves the previous map in place.
    void LoadTypeMap() {
        PGresult* result = Exec(TypeMapQuery);
        if (Succeeded(result)) {
            const int columns = PQntuples(result) > 0 ? PQnfields(result) : 0;
            std::vector<uint32_t> oids(static_cast<size_t>(columns), 0);
            for (int i = 0; i < columns; ++i)
                Common::TextToUInt32(PQgetvalue(result, 0, i), oids[size_t(i)]);
            Types = std::make_shared<TypeMap>(oids);
        }
        ProcessQueryResult(TypeMapQuery, result, nullptr);
    }

    // Why a result failed: on a link given up, what gave it up (libpq only saw the socket shut).
    Common::Error FailureOf(const PGresult* result, std::string_view statement) const {
        return Silence.IsSuccess() ? ErrorFromResult(result, Handle, Limits, statement) : Silence;
    }

    // Takes over the result: it is cleared, or handed to the new recordset.
    void ProcessQueryResult(const std::string& sql, PGresult* result,
                            std::unique_ptr<Recordset>* recordset) {
        if (!Succeeded(result)) {
            // On a link given up for its silence, libpq only saw the socket shut.
            const Common::Error cause = FailureOf(result, sql);
            PQclear(result);
            Common::Error error = MakePgError(
                ErrorCode::QueryFailed,
                Common::FormatPlaceholders(u"Query '{0}' failed to execute.",
                                           Common::HideStatementSecrets(sql)),
                COMMON_LINE_TAG);
            error.SetSubError(cause);
            NoteFailure(error);
            Common::ThrowError(error);
        }
        if (!recordset) {
            PQclear(result);
            return;
        }
        *recordset = MakeRecordset(result);
    }

    // Takes over a result that succeeded.
    std::unique_ptr<Recordset> MakeRecordset(PGresult* result) {
        return CreateRecordset(*this, result, Types,
                               [this](const std::string& in, std::string& out) {
                                   return EscapeLiteral(in, out);
                               });
    }

    bool EscapeLiteral(const std::string& in, std::string& out) const {
        std::string buffer(2 * in.size() + 1, '\0');
        int error = 0;
        const size_t written =
            PQescapeStringConn(Handle, buffer.data(), in.data(), in.size(), &error);
        if (error != 0)
            return false;
        out.assign(buffer.data(), written);
        return true;
    }

    // Waits until the socket is ready for reading (and, with write, for writing): false when it
    // failed, or when the link is given up. Each while of the bound without a sign of the server
    // (a failed poll counts as none) asks the server about the link's backend: while it works
    // or waits, so does the link (and says so now and then); when the server is out of reach or
    // the backend gone or idle, or the deadline passed, the link is given up, its socket shut,
    // and Silence says why. A link told to (LockWaitMs) asks once early whether the backend
    // waits for another session's lock (or for a remote answer while another session waits for
    // its lock) and then says so at once. What the TLS layer already
    // holds is ready at once: the socket shows none of it.
    bool WaitSocket(bool write) {
        const int socket = PQsocket(Handle);
        if (socket < 0)
            return false;
        if (Detail::TlsHoldsInput(Handle))
            return true;
        if (EndIfTold(true))
            return false;
        pollfd descriptor{socket, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
        const Clock::time_point start = Clock::now();
        Clock::time_point silentSince = start;
        // Since when the probes of this wait could not tell whether the backend works (when
        // uncertain).
        bool uncertain = false;
        Clock::time_point uncertainSince = start;
        bool askedEarly = LockWaitMs == 0 || LockWaitMs >= BoundMs;
        for (;;) {
            const Clock::time_point bound = silentSince + std::chrono::milliseconds(BoundMs);
            const Clock::time_point early = start + std::chrono::milliseconds(LockWaitMs);
            const bool asksEarly = !askedEarly && early < bound;
            const Clock::time_point deadline = std::min(Deadline, asksEarly ? early : bound);
            const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - Clock::now())
                                       .count();
            // Looks up now and then whether the link was told to end (EndStatements).
            const int ready =
                ::poll(&descriptor, 1, int(std::clamp<long long>(left, 0, EndLookMs)));
            if (EndIfTold(true))
                return false;
            if (ready > 0) {
                // The wait is over: the next one is told from its first probe on.
                WaitToldAt = Clock::time_point();
                return true;
            }
            if (ready < 0 && errno != EINTR)
                Common::Sleep(uint32_t(std::clamp<long long>(left, 0, 50)));
            if (Clock::now() < deadline)
                continue;  // woken early
            if (Deadline <= deadline) {
                GiveUp(Common::FormatPlaceholders(
                    u"The database server gave no answer for {0} ms; the link to it is given up.",
                    Common::FromUtf8(std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - start)
                            .count()))));
                return false;
            }
            if (asksEarly) {
                // Told only when it is another session's lock, or a remote answer that waits
                // for a session waiting for the backend's lock: any other finding waits for the
                // bound's probe, which judges the link.
                askedEarly = true;
                const Detail::BackendProbe probe =
                    Detail::ProbeBackend(Handle, Backend, Sent, ProbeMs);
                if (probe.Found == Detail::Verdict::Alive && (probe.Blocked || probe.WaitedOn))
                    TellWait(probe);
                continue;
            }
            const Detail::BackendProbe probe =
                Detail::ProbeBackend(Handle, Backend, Sent, ProbeMs);
            const Clock::time_point now = Clock::now();
            const long long silent =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - silentSince).count();
            // A backend that has answered: it shows itself idle a moment before its answer
            // leaves it, and a relay on the way may carry the answer later still. The answer is
            // given as long as a probe to arrive before the link is taken for one that lost it.
            const auto arrives = [&] {
                const Clock::time_point until = now + std::chrono::milliseconds(ProbeMs);
                for (pollfd answer{socket, POLLIN, 0};;) {
                    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                               until - Clock::now())
                                               .count();
                    const int ready = ::poll(&answer, 1, int(std::max<long long>(left, 0)));
                    if (ready != 0 && !(ready < 0 && errno == EINTR))
                        return ready > 0;
                    if (left <= 0)
                        return false;
                }
            };
            if (probe.Found == Detail::Verdict::Gone && probe.Answered &&
                (Detail::TlsHoldsInput(Handle) || arrives())) {
                WaitToldAt = Clock::time_point();
                return true;
            }
            if (probe.Found == Detail::Verdict::Gone) {
                GiveUp(Common::FormatPlaceholders(
                    u"The database server gave no sign for {0} ms, and a probe found that {1}; "
                    u"the link to it is given up.",
                    Common::FromUtf8(std::to_string(silent)),
                    Common::FromUtf8(probe.Finding.c_str())));
                return false;
            }
            // A server that answers but cannot tell what the backend does is believed for a
            // while of its own: long, as a lock may be waited for that long.
            if (probe.Found == Detail::Verdict::Alive) {
                uncertain = false;
            } else if (!uncertain) {
                uncertain = true;
                uncertainSince = now;
            } else if (now - uncertainSince >= std::chrono::milliseconds(UncertainMs)) {
                GiveUp(Common::FormatPlaceholders(
                    u"The database server gave no sign for {0} ms, and for {1} ms the probes "
                    u"could not tell whether the link's backend works ({2}); the link to it is "
                    u"given up.",
                    Common::FromUtf8(std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now - start)
                            .count())),
                    Common::FromUtf8(std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(now -
                                                                              uncertainSince)
                            .count())),
                    Common::FromUtf8(probe.Finding.c_str())));
                return false;
            }
            TellWait(probe);
            silentSince = Clock::now();
        }
    }

    // Once told to end (EndStatements): cancels the statement in flight (inFlight), then shuts
    // the socket under libpq, as GiveUp does, with the reason told as the link's failure; true
    // from then on.
    bool EndIfTold(bool inFlight) {
        if (!Ending.load())
            return false;
        if (Silence.IsSuccess()) {
            if (inFlight)
                CancelStatementOf(Handle);
            const std::lock_guard<std::mutex> hold(EndLock);
            Silence = EndWhy;
        }
        if (Handle)
            ::shutdown(PQsocket(Handle), SHUT_RDWR);
        return true;
    }

    // Gives the link up as a crashed server leaves it: the socket shut under libpq, which then
    // fails what it waits for.
    void GiveUp(const Common::String& why) {
        Silence = MakePgError(ErrorCode::ConnectionBroken, why, COMMON_LINE_TAG);
        ::shutdown(PQsocket(Handle), SHUT_RDWR);
        ServerWait given = DescribeWait(SentStatement, why);
        given.GivenUp = true;
        ReportWait(given);
    }

    ServerWait DescribeWait(const std::string& statement, const Common::String& finding) const {
        ServerWait wait;
        wait.Host = HandleText(PQhost(Handle));
        wait.Port = HandleText(PQport(Handle));
        wait.Database = HandleText(PQdb(Handle));
        wait.Statement = Common::FromUtf8(statement.c_str());
        wait.WaitedMs = uint64_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - StatementAt)
                .count());
        wait.Finding = finding;
        return wait;
    }

    // The wait the probe found alive, told on the first probe and then every three bounds.
    void TellWait(const Detail::BackendProbe& probe) {
        const Clock::time_point now = Clock::now();
        if (WaitToldAt != Clock::time_point() &&
            now - WaitToldAt < 3 * std::chrono::milliseconds(BoundMs))
            return;
        WaitToldAt = now;
        ReportWait(DescribeWait(probe.Statement.empty() ? SentStatement : probe.Statement,
                                Common::FromUtf8(probe.Finding.c_str())));
    }

    // Notes what is sent, and when, for the probe and the wait's line.
    void NoteSent(const std::string& statement) {
        StopIfEnding();
        EndIfTold(false);
        SentAt = StatementAt = Clock::now();
        Sent.SentAt = StatementAt;
        Sent.Previous = std::move(Sent.Last);
        Sent.First = statement;
        Sent.Last = statement;
        Sent.Heard = false;
        // Masked whole: a cut could leave part of a secret that the scanner no longer knows.
        const std::string shown = Common::HideStatementSecrets(statement);
        constexpr size_t Longest = 120;
        SentStatement =
            shown.size() > Longest ? shown.substr(0, Longest - 3) + "..." : shown;
        for (char& c : SentStatement)
            if (c == '\n' || c == '\r' || c == '\t')
                c = ' ';
    }

    // Runs a libpq call that queues data to send (1: queued, 0: libpq's buffer is full, -1:
    // failed) until it queued it, waiting for room within the bound.
    template <typename Call>
    bool Queued(const Call& call) {
        SentAt = Clock::now();
        StopIfEnding();
        for (;;) {
            const int queued = Handle ? call() : -1;
            if (queued != 0)
                return queued == 1;
            if (!WaitSocket(true) || PQconsumeInput(Handle) != 1 || PQflush(Handle) < 0)
                return false;
        }
    }

    // Sends what libpq holds, taking in what the server answers meanwhile (a server that waits
    // for its answers to be read reads no more). false when the link failed or went silent.
    bool FlushOut() {
        if (!Handle)
            return false;
        // Whatever goes out from here on left after this moment.
        SentAt = Clock::now();
        for (;;) {
            const int left = PQflush(Handle);
            if (left == 0)
                return true;
            if (left < 0 || !WaitSocket(true) || PQconsumeInput(Handle) != 1)
                return false;
        }
    }

    // The next result of what was sent (null when there is none), waiting for the server within
    // the bound. A link that failed or went silent ends libpq's wait at once: libpq finds the
    // socket shut and answers with a failure.
    PGresult* NextResult() {
        if (!Handle)
            return nullptr;
        while (PQisBusy(Handle))
            if (!WaitSocket(false) || PQconsumeInput(Handle) != 1)
                break;
        PGresult* result = PQgetResult(Handle);
        // An answer that comes after the process began to end (a statement it cancelled) is
        // nobody's to read.
        StopIfEnding();
        if (result && Silence.IsSuccess())
            Sent.Heard = true;
        return result;
    }

    // Reads the results of what was sent as PQexec does: every one, the first failure kept (else
    // the last result); a COPY's start is answered as soon as it comes.
    PGresult* CollectResults() {
        if (!FlushOut())
            return nullptr;
        PGresult* kept = nullptr;
        while (PGresult* result = NextResult()) {
            if (IsCopyStart(result)) {
                PQclear(kept);
                return result;
            }
            if (kept && !Succeeded(kept)) {
                PQclear(result);
                continue;
            }
            PQclear(kept);
            kept = result;
        }
        return kept;
    }

    // PQexec within the bound.
    PGresult* Exec(const std::string& text) {
        NoteSent(text);
        if (!Handle || PQsendQuery(Handle, text.c_str()) != 1)
            return nullptr;
        return CollectResults();
    }

    PGconn* Handle = nullptr;
    // Set once the link is told to end (EndStatements), with why; looked up at least every
    // EndLookMs while the link waits for its server.
    static constexpr long long EndLookMs = 100;
    std::atomic<bool> Ending{false};
    std::mutex EndLock;
    Common::Error EndWhy;
    // The link's cancel request, while it is open.
    std::unique_ptr<CancelKey> Key;
    Common::String OpenedWith;  // the connection string of the last Open
    // How long a wait for the server may see no sign of it, and a deadline of the whole wait
    // (ExecuteWithin's; none otherwise).
    uint32_t BoundMs = AnswerBoundMs;
    Clock::time_point Deadline = Clock::time_point::max();
    // The bound of a probe of the server's liveness, and of the probes that cannot tell.
    uint32_t ProbeMs = ProbeBoundMs;
    uint32_t UncertainMs = UncertainBoundMs;
    // After how long without a sign a wait asks whether another session's lock holds it (0:
    // only at the bound).
    uint32_t LockWaitMs = 0;
    // The link's backend as the server named it, and the exchange the link waits on.
    Detail::BackendIdentity Backend;
    Detail::Exchange Sent;
    // Whether the session has a statement_timeout and a lock_timeout.
    SessionLimits Limits;
    // Set when the link was given up because the server gave no sign of life.
    Common::Error Silence;
    // The last statement sent (shortened, one line), when it was sent, and when the last data
    // (its own, or a COPY's rows) went out.
    std::string SentStatement;
    Clock::time_point StatementAt = Clock::now();
    Clock::time_point SentAt = Clock::now();
    // When a wait was last told to the observer.
    Clock::time_point WaitToldAt;

    // The statement of the COPY StartCopy opened, and whether its lines all went out so far.

    std::string CopyStatement;

    bool CopySent = true;
    uint32_t Depth = 0;
    // Nested levels begun in a pipeline whose savepoint the server refused; they are ended
    // before any level of Depth.
    uint32_t Unsaved = 0;
    Common::Error FirstFailure;
    std::shared_ptr<TypeMap> Types;
    bool SendParameterTypes = true;
};

}  // namespace

std::unique_ptr<PGConnection> CreateConnection() { return std::make_unique<ConnectionImpl>(); }

void SetConnectRetryObserver(ConnectRetryObserver observer) {
    std::lock_guard<std::mutex> hold(SettingsLock);
    RetryObserver = std::move(observer);
}

void SetServerWaitObserver(ServerWaitObserver observer) {
    std::lock_guard<std::mutex> hold(SettingsLock);
    WaitObserver = std::move(observer);
}

bool FindConnectFailure(const Common::Error& error, ConnectFailure& failure) {
    for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError()) {
        const Common::ErrorInfo* record = link.GetInfo();
        if (link.GetCode() != ErrorCode::OpenFailed)
            continue;
        const char16_t* reason = record->Ops->GetText16Parameter(record, FailureReason);
        if (!reason)
            continue;
        const auto text = [record](const char* name) {
            const char16_t* value = record->Ops->GetText16Parameter(record, name);
            return value ? Common::String(value) : Common::String();
        };
        failure.Host = text(FailureHost);
        failure.Port = text(FailurePort);
        failure.Database = text(FailureDatabase);
        failure.User = text(FailureUser);
        failure.Reason = reason;
        failure.Attempt =
            static_cast<uint32_t>(record->Ops->GetNumberParameter(record, FailureAttempt));
        failure.Attempts =
            static_cast<uint32_t>(record->Ops->GetNumberParameter(record, FailureAttempts));
        failure.Refused = record->Ops->GetNumberParameter(record, FailureRefused) != 0;
        return true;
    }
    return false;
}

bool PGConnection::StartCopy(const std::string& statement) {
    Common::ThrowError(
        MakePgError(ErrorCode::QueryFailed,
                    Common::FormatPlaceholders(u"Query '{0}' failed to execute.",
                                               Common::HideStatementSecrets(statement)),
                    COMMON_LINE_TAG));
}

void PGConnection::ExecutePipelinedRows(const std::vector<std::string>& statements,
                                        std::vector<std::unique_ptr<Recordset>>& results) {
    results.clear();
    for (const std::string& statement : statements) {
        std::unique_ptr<Recordset> rows;
        Execute(statement, &rows);
        results.push_back(std::move(rows));
    }
}

void PGConnection::PutCopyRows(const std::string&) {}

void PGConnection::EndCopy() {}

void PGConnection::CancelCopy() {}

bool PGConnection::ExecuteWithin(const std::string& text, uint32_t, Common::Error& failure) {
    try {
        Execute(text, nullptr);
    } catch (const Common::Error& error) {
        failure = error;
        return false;
    }
    failure = Common::Error();
    return true;
}

namespace Detail {

OpenSettings GetOpenSettings() {
    std::lock_guard<std::mutex> hold(SettingsLock);
    return CurrentSettings;
}

void SetOpenSettings(const OpenSettings& settings) {
    std::lock_guard<std::mutex> hold(SettingsLock);
    CurrentSettings = settings;
}

uint32_t GetAnswerBoundMs() { return CurrentAnswerBoundMs.load(); }

void SetAnswerBoundMs(uint32_t milliseconds) { CurrentAnswerBoundMs = milliseconds; }

uint32_t GetProbeBoundMs() { return CurrentProbeBoundMs.load(); }

uint32_t GetUncertainBoundMs() { return CurrentUncertainBoundMs.load(); }

void SetUncertainBoundMs(uint32_t milliseconds) { CurrentUncertainBoundMs = milliseconds; }

void SetProbeBoundMs(uint32_t milliseconds) { CurrentProbeBoundMs = milliseconds; }

std::vector<std::string> SettingsStatements(int32_t serverVersion) {
    std::vector<std::string> statements;
    for (const SessionSetting& setting : SessionSettings)
        if (serverVersion >= setting.MinVersion)
            statements.push_back("SET " + std::string(setting.Name) + " = '" + setting.Value +
                                 "'");
    statements.push_back("SET synchronous_commit = off");
    // The program's sessions work for a whole run and may sit idle between its steps (a copy's
    // hold does for all of it): the server's timeouts of idle sessions, meant for sessions left
    // behind, would end them.
    if (serverVersion >= 90600)
        statements.push_back("SET idle_in_transaction_session_timeout = 0");
    if (serverVersion >= 140000)
        statements.push_back("SET idle_session_timeout = 0");
    return statements;
}

std::string DatabaseKey(PGConnection& connection) {
    auto* impl = dynamic_cast<ConnectionImpl*>(&connection);
    return impl ? impl->DatabaseKey() : std::string();
}

bool WentSilent(PGConnection& connection) {
    auto* impl = dynamic_cast<ConnectionImpl*>(&connection);
    return impl && impl->WentSilent();
}

PGTransactionStatusType TransactionStatus(PGConnection& connection) {
    auto* impl = dynamic_cast<ConnectionImpl*>(&connection);
    return impl ? impl->TransactionStatus() : PQTRANS_UNKNOWN;
}

bool ReachesServerDirectly(PGConnection& connection) {
    auto* impl = dynamic_cast<ConnectionImpl*>(&connection);
    return impl && impl->ReachesServerDirectly();
}

SecondSession AskSecondSession(PGConnection& connection, uint32_t boundMs) {
    auto* impl = dynamic_cast<ConnectionImpl*>(&connection);
    return impl ? impl->AskSecondSession(boundMs) : SecondSession::Failed;
}

void CutLink(PGConnection& connection) {
    auto* impl = dynamic_cast<ConnectionImpl*>(&connection);
    if (impl)
        impl->CutLink();
}

}  // namespace Detail
}  // namespace CMSDB::PostgreSQL
