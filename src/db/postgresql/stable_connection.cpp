#include "db/postgresql/stable_connection.h"

#include "common/mutex.h"
#include "common/trace.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/recordset.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace CMSDB::PostgreSQL::Detail {

std::atomic<uint64_t> ReplacedLinks{0};

class StableConnection;

// Every reconnecting connection alive in the process, for the durability step of a run's end.
std::mutex LinksLock;
std::set<StableConnection*> Links;

// What the links of one database share: set once a link of it was replaced (or could not make
// its commits durable) while commits were not known durable; from then on every link of the
// database refuses writes. One per database while any link of it lives (a run's stores keep
// theirs to its end), found under LinksLock.
struct DatabaseTrust {
    std::atomic<bool> Lost{false};
    std::mutex Lock;
    Common::Error Why;
};
std::map<std::string, std::weak_ptr<DatabaseTrust>> Trusts;

// The databases whose use the process ended (EndStatementsTo), with why; under LinksLock.
std::map<std::string, Common::Error> EndedDatabases;

// Why the process ended its use of the database, success while it did not. Called under
// LinksLock.
Common::Error EndedWhy(const std::string& key) {
    const auto ended = EndedDatabases.find(key);
    return key.empty() || ended == EndedDatabases.end() ? Common::Error() : ended->second;
}

// The proofs transactions that wrote show before their COMMIT, by database (DatabaseKey).
std::mutex ProofsLock;
std::atomic<bool> AnyProof{false};
std::map<std::string, std::shared_ptr<const WriteProof>> Proofs;

std::shared_ptr<const WriteProof> FindWriteProof(const std::string& database) {
    if (!AnyProof.load() || database.empty())
        return nullptr;
    std::lock_guard<std::mutex> hold(ProofsLock);
    const auto found = Proofs.find(database);
    return found == Proofs.end() ? nullptr : found->second;
}

// The test seam and the moments counted for it.
std::mutex SeamLock;
std::atomic<bool> HasSeam{false};
WriteSeam Seam;
std::atomic<uint64_t> SendMoments{0};
std::atomic<uint64_t> CommitMoments{0};
std::atomic<uint64_t> ProveMoments{0};

// Counts the moment and asks the seam, if one is set, whether a commit is lost.
bool AtWriteMoment(WriteMoment moment) {
    std::atomic<uint64_t>& moments = moment == WriteMoment::Send    ? SendMoments
                                     : moment == WriteMoment::Prove ? ProveMoments
                                                                    : CommitMoments;
    const uint64_t count = moments.fetch_add(1) + 1;
    if (!HasSeam.load())
        return false;
    WriteSeam seam;
    {
        std::lock_guard<std::mutex> hold(SeamLock);
        seam = Seam;
    }
    return seam && seam(moment, count);
}

namespace {

// Rows joined into one INSERT at most: longer VALUES lists cost the server's planner more than
// the statements they save.
constexpr size_t MaxJoinedRows = 50;

// "INSERT INTO t(cols) VALUES(...)" split into the text before " VALUES" and the row "(...)";
// false for a statement of any other shape.
bool SplitRowInsert(const std::string& statement, std::string_view& head, std::string_view& row) {
    const std::string_view text(statement);
    if (!text.starts_with("INSERT INTO "))
        return false;
    const size_t values = text.find(" VALUES");
    if (values == std::string_view::npos)
        return false;
    std::string_view rest = text.substr(values + 7);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == ';'))
        rest.remove_suffix(1);
    if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')')
        return false;
    head = text.substr(0, values);
    row = rest;
    return true;
}

// A value of a COPY line: tab, newline, carriage return and backslash escaped. Runs without
// them are appended whole.
void AppendCopyField(std::string_view value, std::string& line) {
    size_t done = 0;
    for (size_t at = 0; at < value.size(); ++at) {
        const char* escaped = nullptr;
        switch (value[at]) {
        case '\\': escaped = "\\\\"; break;
        case '\t': escaped = "\\t"; break;
        case '\n': escaped = "\\n"; break;
        case '\r': escaped = "\\r"; break;
        default: continue;
        }
        line.append(value.data() + done, at - done);
        line.append(escaped, 2);
        done = at + 1;
    }
    line.append(value.data() + done, value.size() - done);
}

// An integer as the server writes it: an optional minus, then digits without leading zeros.
bool IsPlainInteger(std::string_view text) {
    if (text.starts_with('-'))
        text.remove_prefix(1);
    if (text.empty() || (text.size() > 1 && text.front() == '0'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The field of one value as the inlined INSERT would have stored it: the literal's text, which
// the column's input reads in both cases. false for a value whose literal could mean something
// else to the server (floats and bit strings, texts of no type).
bool AppendCopyValue(const QueryParameter* parameter, const TypeMap& types, std::string& line) {
    if (!parameter)
        return false;
    if (typeid(*parameter) == typeid(EmptyParameter)) {
        line += "\\N";
        return true;
    }
    const char* value = parameter->Value();
    const size_t length = value && parameter->Length() > 0 ? size_t(parameter->Length()) : 0;
    switch (types.GetTypeIndex(parameter->Type())) {
    case TypeMap::Text:
    case TypeMap::Varchar:
    case TypeMap::Uuid:
        if (!value)
            return false;
        // The literal's escaping ends a text at its first zero byte.
        AppendCopyField(std::string_view(value, strnlen(value, length)), line);
        return true;
    case TypeMap::Bytea: {
        // The escaped literal's hex form ("\x" and lower-case digits); no bytes is the empty
        // bytea, not NULL.
        static const char Digits[] = "0123456789abcdef";
        line += "\\\\x";
        for (size_t i = 0; i < length; ++i) {
            const auto byte = static_cast<unsigned char>(value[i]);
            line += Digits[byte >> 4];
            line += Digits[byte & 15];
        }
        return true;
    }
    case TypeMap::Int:
    case TypeMap::Bigint:
        if (!value || !IsPlainInteger(std::string_view(value, length)))
            return false;
        line.append(value, length);
        return true;
    default:
        return false;
    }
}

// The item "$n" or "CAST($n AS TEXT)": its parameter's index n - 1. A literal turned into text
// keeps its text, so both forms store the same field.
bool ParsePlaceholder(std::string_view item, size_t& index) {
    if (item.starts_with("CAST(") && item.ends_with(" AS TEXT)"))
        item = item.substr(5, item.size() - 5 - 9);
    if (item.size() < 2 || item.front() != '$' || item.size() > 7)
        return false;
    index = 0;
    for (const char c : item.substr(1)) {
        if (c < '0' || c > '9')
            return false;
        index = index * 10 + size_t(c - '0');
    }
    if (index == 0)
        return false;
    --index;
    return true;
}

// The table and columns of a COPY statement or of an INSERT's text before " VALUES".
std::string_view TableOf(std::string_view statement, bool copy) {
    const std::string_view prefix = copy ? "COPY " : "INSERT INTO ";
    const std::string_view suffix = copy ? " FROM STDIN" : "";
    statement = statement.substr(prefix.size(), statement.size() - prefix.size() - suffix.size());
    while (!statement.empty() && statement.back() == ' ')
        statement.remove_suffix(1);
    return statement;
}

}  // namespace

bool MakeCopyLayout(const std::string& text, CopyLayout& layout) {
    std::string_view head, row;
    if (!SplitRowInsert(text, head, row))
        return false;
    // The table and its column list, as "t(a, b)" or "t (a, b)".
    const std::string_view target = TableOf(head, false);
    if (target.empty() || target.back() != ')' || target.find('(') == std::string_view::npos)
        return false;
    layout.Parameters.clear();
    row = row.substr(1, row.size() - 2);
    for (bool first = true; !row.empty() || first; first = false) {
        const size_t comma = row.find(',');
        std::string_view item = row.substr(0, comma);
        row = comma == std::string_view::npos ? std::string_view() : row.substr(comma + 1);
        while (!item.empty() && item.front() == ' ')
            item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ')
            item.remove_suffix(1);
        size_t index = 0;
        if (!ParsePlaceholder(item, index))
            return false;
        layout.Parameters.push_back(index);
        if (comma == std::string_view::npos)
            break;
    }
    layout.Copy = "COPY ";
    layout.Copy.append(target);
    layout.Copy += " FROM STDIN";
    return true;
}

bool AppendCopyRow(const CopyLayout& layout, const ParameterList& parameters, const TypeMap& types,
                   std::string& line) {
    const size_t start = line.size();
    for (size_t column = 0; column < layout.Parameters.size(); ++column) {
        const size_t index = layout.Parameters[column];
        if (column)
            line += '\t';
        if (index >= parameters.size() || !AppendCopyValue(parameters[index].get(), types, line)) {
            line.resize(start);
            return false;
        }
    }
    line += '\n';
    return true;
}

std::vector<FlushStep> PlanFlush(std::vector<QueuedStatement>& queued) {
    std::vector<FlushStep> steps;
    const auto pipeline = [&steps]() -> std::vector<std::string>& {
        if (steps.empty() || !steps.back().Copy.empty())
            steps.emplace_back();
        return steps.back().Statements;
    };
    // An entry of the run: its table and columns, and the COPY statement (or the INSERT's text
    // before " VALUES") in head; row is the VALUES row of an inlined one.
    const auto rowOf = [](const QueuedStatement& statement, std::string_view& head,
                          std::string_view& name, std::string_view& row) {
        if (!statement.Row)
            return false;
        if (statement.Copy) {
            head = *statement.Copy;
            name = TableOf(head, true);
            return true;
        }
        if (!SplitRowInsert(statement.Text, head, row))
            return false;
        name = TableOf(head, false);
        return true;
    };
    size_t at = 0;
    while (at < queued.size()) {
        std::string_view head, name, row;
        if (!rowOf(queued[at], head, name, row)) {
            pipeline().push_back(queued[at++].Text);
            continue;
        }
        // A run of rows, up to the next statement of another kind: grouped by table in the
        // order each first appears, rows in their queued order.
        // A table whose rows change between COPY and INSERT ends the run there, so that its
        // rows keep their order.
        struct Table {
            std::string_view Head;
            std::string_view Name;
            bool Copy;
            std::vector<std::string_view> Rows;  // inlined rows
            std::vector<QueuedStatement*> Entries;  // entries of rows that travel by COPY
            size_t Bytes = 0;
        };
        std::vector<Table> tables;
        for (; at < queued.size() && rowOf(queued[at], head, name, row); ++at) {
            const bool copy = queued[at].Copy != nullptr;
            auto entry = std::find_if(tables.begin(), tables.end(),
                                      [&](const Table& t) { return t.Name == name; });
            if (entry != tables.end() && entry->Copy != copy)
                break;
            if (entry == tables.end())
                entry = tables.insert(tables.end(), Table{head, name, copy, {}, {}});
            if (copy) {
                entry->Entries.push_back(&queued[at]);
                entry->Bytes += queued[at].Lines.size();
            } else {
                entry->Rows.push_back(row);
            }
        }
        for (const Table& entry : tables) {
            if (entry.Copy) {
                FlushStep step;
                step.Copy = entry.Head;
                if (entry.Entries.size() == 1) {
                    step.Lines = std::move(entry.Entries.front()->Lines);
                } else {
                    step.Lines.reserve(entry.Bytes);
                    for (const QueuedStatement* lines : entry.Entries)
                        step.Lines += lines->Lines;
                }
                steps.push_back(std::move(step));
                continue;
            }
            for (size_t first = 0; first < entry.Rows.size(); first += MaxJoinedRows) {
                std::string statement(entry.Head);
                statement += " VALUES ";
                const size_t end = std::min(entry.Rows.size(), first + MaxJoinedRows);
                for (size_t i = first; i < end; ++i) {
                    if (i != first)
                        statement += ", ";
                    statement += entry.Rows[i];
                }
                pipeline().push_back(std::move(statement));
            }
        }
    }
    return steps;
}

class StableConnection final : public PGConnection {
public:
    StableConnection(std::shared_ptr<PGConnection> current, Common::String connectionString)
        : Current(std::move(current)), ConnectionString(std::move(connectionString)) {
        const std::string key = DatabaseKey(*Fetch());
        std::lock_guard<std::mutex> hold(LinksLock);
        Links.insert(this);
        JoinDatabase(key);
        EndIfEnded();
    }

    // Fields go in reverse order: the string, then the connection (finishing its handle). A
    // link that committed writes asynchronously makes them durable before it goes.
    ~StableConnection() override {
        {
            std::lock_guard<std::mutex> hold(LinksLock);
            Links.erase(this);
        }
        if (Unflushed)
            MakeCommitsDurable(DurableStepMs);
    }

    // The durability step of this link: one synchronous commit when commits were acknowledged
    // since the last durable point. false when it could not be made (the link then counts as
    // replaced and takes no more writes).
    bool MakeDurable(uint32_t milliseconds) {
        // A link of a database whose use the process ended writes nothing more there: what
        // ended it tells the run's outcome.
        if (!EndedWhy(Key).IsSuccess())
            return true;
        // A transaction still open belongs to its caller: the step would end it.
        if (CallerDepth != 0)
            return false;
        if (!Unflushed.exchange(false))
            return Distrust().IsSuccess();
        return MakeCommitsDurable(milliseconds) && Distrust().IsSuccess();
    }

    // A level is only noted: its BEGIN (or SAVEPOINT) goes with the first statement sent inside
    // it (in the same pipeline when that statement was queued), and a level that sends none
    // costs no round trip at all.
    void BeginTransaction() override {
        FlushQueued();
        if (CallerDepth == 0) {
            BeginPending = true;
            ++CallerDepth;
            return;
        }
        if (!Lost.IsSuccess())
            Common::ThrowError(Lost);
        ++PendingLevels;
        ++CallerDepth;
    }

    // Commit and Rollback are never sent again: after a lost link their level is gone with it.
    void Commit() override {
        FlushQueued();
        if (CallerDepth == 0)
            return Fetch()->Commit();
        --CallerDepth;
        const bool wrote = CallerDepth == 0 && std::exchange(Wrote, false);
        if (PendingLevels > 0) {
            --PendingLevels;  // nothing was sent inside the level
            return;
        }
        if (std::exchange(BeginPending, false))
            return;  // nothing was sent: nothing to commit
        if (!Lost.IsSuccess()) {
            const Common::Error lost = Lost;
            if (CallerDepth == 0)
                Lost = Common::Error();
            Common::ThrowError(lost);
        }
        // The proof comes before the commit's own moment: the transaction then holds what the
        // proof took (its share of the fence) until its COMMIT is answered, so another run's
        // taking of the target waits for that COMMIT, however long the commit itself takes.
        if (wrote) {
            AtWriteMoment(WriteMoment::Prove);
            ProveWrites();
        }
        if (wrote && AtWriteMoment(WriteMoment::Commit)) {
            // The seam loses the commit after its acknowledgement, as a crashed server would.
            Fetch()->Rollback();
            CutLink(*Fetch());
            Unflushed = true;
            return;
        }
        // A commit on a link that went is not sent again; the link is replaced like one that
        // broke under any other statement. Whether the server applied it is not known.
        SendUnrepeated([](PGConnection& connection) { connection.Commit(); }, true);
        Unflushed = Unflushed || wrote;
    }

    // The server already dropped a lost transaction: each of its levels ends without a word.
    void Rollback() override {
        // What is queued inside a transaction belongs to the level being rolled back; outside
        // one each statement stands on its own and is sent.
        if (CallerDepth == 0)
            FlushQueued();
        CancelOpenCopy();
        DropQueued();
        if (CallerDepth == 0)
            return Fetch()->Rollback();
        if (--CallerDepth == 0)
            Wrote = false;
        if (PendingLevels > 0) {
            --PendingLevels;
            return;
        }
        if (std::exchange(BeginPending, false))
            return;
        if (!Lost.IsSuccess()) {
            if (CallerDepth == 0)
                Lost = Common::Error();
            return;
        }
        Fetch()->Rollback();
    }

    void Close() override {
        if (CallerDepth == 0) {
            try {
                FlushQueued();
            } catch (const Common::Error& error) {
                Common::TraceError(1, error);
            }
        }
        CancelOpenCopy();
        DropQueued();
        if (Unflushed.exchange(false))
            MakeCommitsDurable(DurableStepMs);
        Fetch()->Close();
    }
    bool IsOpen() override { return Fetch()->IsOpen(); }

    std::unique_ptr<PGConnection> Clone() override {
        std::shared_ptr<PGConnection> connection = CreateConnection();
        connection->Open(ConnectionString);
        return std::make_unique<StableConnection>(std::move(connection), ConnectionString);
    }

    void Execute(const Common::String& sql, std::unique_ptr<Recordset>* recordset) override {
        const bool firstWrite = FirstWrite(!recordset);
        NoteWrite(!recordset);
        Guarded([text = sql, recordset](PGConnection& connection) {
            connection.Execute(text, recordset);
        }, firstWrite);
    }

    void Execute(const std::string& sql, std::unique_ptr<Recordset>* recordset) override {
        const bool firstWrite = FirstWrite(!recordset);
        NoteWrite(!recordset);
        Guarded([text = sql, recordset](PGConnection& connection) {
            connection.Execute(text, recordset);
        }, firstWrite);
    }

    void ExecuteParameterized(const std::shared_ptr<Query>& query,
                              std::unique_ptr<Recordset>* recordset) override {
        const bool firstWrite = FirstWrite(!recordset);
        NoteWrite(!recordset);
        Guarded([query, recordset](PGConnection& connection) {
            connection.ExecuteParameterized(query, recordset);
        }, firstWrite);
    }

    void ExecuteInlined(const std::shared_ptr<Query>& query,
                        std::unique_ptr<Recordset>* recordset) override {
        const bool firstWrite = FirstWrite(!recordset);
        NoteWrite(!recordset);
        Guarded([query, recordset](PGConnection& connection) {
            connection.ExecuteInlined(query, recordset);
        }, firstWrite);
    }

    void Open(const Common::String& connectionString) override {
        ConnectionString = connectionString;
        Fetch()->Open(connectionString);
        const std::string key = DatabaseKey(*Fetch());
        std::lock_guard<std::mutex> hold(LinksLock);
        JoinDatabase(key);
        EndIfEnded();
    }

    // Ends the current link's statements when the process ended its use of the link's database.
    // Called under LinksLock.
    void EndIfEnded() {
        const Common::Error why = EndedWhy(Key);
        if (!why.IsSuccess())
            Fetch()->EndStatements(why);
    }

    // The database the link reached when it opened, as DatabaseKey told it.
    std::string Identity() const {
        std::lock_guard<std::mutex> hold(LinksLock);
        return Key;
    }

    // A connection that failed to reopen has no map yet; the last one loaded stands in, so that
    // values bound meanwhile keep their types (the types are the server's built-in ones).
    std::shared_ptr<TypeMap> GetTypeMap() override {
        std::shared_ptr<TypeMap> types = Fetch()->GetTypeMap();
        if (types)
            LastTypeMap = types;
        return LastTypeMap;
    }

    void SetSendParameterTypes(bool send) override { Fetch()->SetSendParameterTypes(send); }

    void TellLockWaitsAfter(uint32_t milliseconds) override {
        MutexLock hold(Lock);
        LockWaitMs = milliseconds;
        Current->TellLockWaitsAfter(milliseconds);
    }

    std::string InlinedText(const std::shared_ptr<Query>& query) override {
        return Fetch()->InlinedText(query);
    }

    void ExecutePipelined(const std::vector<std::string>& statements) override {
        FlushQueued();
        SendOnce(statements);
    }

    // Sent once, as queued writes are, the BEGIN of a pending transaction first on its own.
    void ExecutePipelinedRows(const std::vector<std::string>& statements,
                              std::vector<std::unique_ptr<Recordset>>& results) override {
        results.clear();
        FlushQueued();
        if (statements.empty())
            return;
        StartUnrepeatedSend();
        SendUnrepeated([&](PGConnection& connection) {
            connection.ExecutePipelinedRows(statements, results);
        });
    }

    void Queue(const std::shared_ptr<Query>& query) override { Enqueue(query, false); }

    void QueueRow(const std::shared_ptr<Query>& query) override { Enqueue(query, true); }

    void FlushQueued() override {
        if (Queued.empty())
            return EndOpenCopy(nullptr);
        std::vector<QueuedStatement> queued;
        queued.swap(Queued);
        QueuedStatements = 0;
        QueuedBytes = 0;
        // Outside a transaction each statement stands on its own and is sent as it came.
        if (CallerDepth == 0) {
            std::vector<std::string> statements;
            statements.reserve(queued.size());
            for (QueuedStatement& statement : queued)
                statements.push_back(std::move(statement.Text));
            return SendOnce(statements);
        }
        // A failing step throws: the steps after it are not sent.
        std::vector<FlushStep> steps = PlanFlush(queued);
        EndOpenCopy(&steps);
        for (FlushStep& step : steps) {
            if (step.Copy.empty()) {
                SendOnce(step.Statements);
            } else if (!step.Lines.empty()) {
                SendCopy(step.Copy, step.Lines);
                KeepLines(std::move(step.Lines));
            }
        }
    }

    void CopyRows(const std::string& statement, const std::string& lines) override {
        FlushQueued();
        SendCopy(statement, lines);
    }

private:
    struct KnownLayout;

    void Enqueue(const std::shared_ptr<Query>& query, bool row) {
        if (!query)
            return;
        if (!Lost.IsSuccess())
            Common::ThrowError(Lost);
        RefuseUntrustedWrite();
        // Inside a transaction a row goes by COPY when its values allow; the rest are inlined.
        if (row && CallerDepth != 0 && QueueCopyRow(*query)) {
            if (QueuedBytes >= MaxQueuedBytes)
                FlushQueued();
            return;
        }
        QueuedStatement statement;
        statement.Row = row;
        statement.Text = Fetch()->InlinedText(query);
        ++QueuedStatements;
        QueuedBytes += statement.Text.size();
        Queued.push_back(std::move(statement));
        if (QueuedStatements >= MaxQueued || QueuedBytes >= MaxQueuedBytes)
            FlushQueued();
    }

    // Appends the row's line to the entry of its table among the entries of COPY rows at the end
    // of the queue (a new one when its table has none there); false, with nothing queued, when
    // the row cannot travel by COPY.
    bool QueueCopyRow(Query& query) {
        const KnownLayout* known = LayoutOf(query);
        if (!known)
            return false;
        const std::string& copy = known->Layout.Copy;
        QueuedStatement* entry = nullptr;
        for (auto it = Queued.rbegin(); it != Queued.rend() && it->Copy; ++it) {
            if (it->Copy == &copy || *it->Copy == copy) {
                entry = &*it;
                break;
            }
        }
        const bool added = !entry;
        if (added) {
            entry = &Queued.emplace_back();
            entry->Row = true;
            entry->Copy = &copy;
            entry->Lines = TakeLines();
        }
        const size_t before = entry->Lines.size();
        if (!AppendCopyRow(known->Layout, query.ParametersRef(), *RowTypes, entry->Lines)) {
            if (added) {
                KeepLines(std::move(entry->Lines));
                Queued.pop_back();
            }
            return false;
        }
        QueuedBytes += entry->Lines.size() - before;
        QueuedSinceSent += entry->Lines.size() - before;
        if (entry->Lines.size() >= StreamBytes)
            StreamAhead(*entry);
        return true;
    }

    // Sends the lines of a table's rows before the transaction's end, into a COPY left open, so
    // that the server stores them while the caller makes the next rows: when every queued entry
    // is one of rows that travel by COPY (the rows of a run may go to the server table by table
    // in any order; what is queued before another statement must go before it). A COPY of
    // another table is ended first once as many bytes were queued since the last lines went as
    // they held, so that the server has mostly stored them and the end seldom waits.
    void StreamAhead(QueuedStatement& entry) {
        // Every queued statement that is not COPY rows is counted.
        if (QueuedStatements != 0)
            return;
        if (!OpenCopy.empty() && OpenCopy != *entry.Copy) {
            if (QueuedSinceSent < LastSentBytes)
                return;
            EndOpenCopy(nullptr);
        }
        if (OpenCopy.empty()) {
            StartUnrepeatedSend();
            bool started = false;
            SendUnrepeated([&](PGConnection& connection) {
                started = connection.StartCopy(*entry.Copy);
            });
            if (!started)
                return;
            OpenCopy = *entry.Copy;
        }
        Fetch()->PutCopyRows(entry.Lines);
        QueuedBytes -= entry.Lines.size();
        LastSentBytes = entry.Lines.size();
        QueuedSinceSent = 0;
        entry.Lines.clear();
    }

    // Ends the COPY left open, after the lines of its table's step among the leading COPY steps
    // of a flush (the step is then done); raises the COPY's failure.
    void EndOpenCopy(std::vector<FlushStep>* steps) {
        if (OpenCopy.empty())
            return;
        const std::string copy = std::exchange(OpenCopy, std::string());
        for (auto step = steps ? steps->begin() : std::vector<FlushStep>::iterator();
             steps && step != steps->end() && !step->Copy.empty(); ++step) {
            if (step->Copy != copy)
                continue;
            Fetch()->PutCopyRows(step->Lines);
            KeepLines(std::move(step->Lines));
            steps->erase(step);
            break;
        }
        SendUnrepeated([](PGConnection& connection) { connection.EndCopy(); });
    }

    // Ends the COPY left open without its rows: the transaction it belongs to is rolled back.
    void CancelOpenCopy() noexcept {
        if (OpenCopy.empty())
            return;
        OpenCopy.clear();
        Fetch()->CancelCopy();
    }

    // How the rows of the query's INSERT text travel by COPY; null when they cannot. Each text is
    // taken apart once; the few texts of the tuple writers are told apart by length first.
    const KnownLayout* LayoutOf(Query& query) {
        if (!RowTypes)
            RowTypes = GetTypeMap();
        if (!RowTypes)
            return nullptr;
        std::string built;
        const std::string* text = query.StoredText();
        if (!text) {
            built = query.Text();
            text = &built;
        }
        for (const std::unique_ptr<KnownLayout>& known : Layouts)
            if (known->Text.size() == text->size() && known->Text == *text)
                return known->Usable ? known.get() : nullptr;
        // The layouts queued rows point to stay until the queue is empty.
        if (Layouts.size() >= MaxLayouts && Queued.empty())
            Layouts.clear();
        auto known = std::make_unique<KnownLayout>();
        known->Text = *text;
        known->Usable = MakeCopyLayout(known->Text, known->Layout);
        Layouts.push_back(std::move(known));
        return Layouts.back()->Usable ? Layouts.back().get() : nullptr;
    }

    // Buffers of sent lines are kept for the next rows, so that a transaction's rows are not
    // written into fresh memory each time.
    std::string TakeLines() {
        if (SpareLines.empty())
            return std::string();
        std::string lines = std::move(SpareLines.back());
        SpareLines.pop_back();
        return lines;
    }

    void KeepLines(std::string lines) {
        if (SpareLines.size() >= MaxSpareLines || lines.capacity() == 0)
            return;
        lines.clear();
        SpareLines.push_back(std::move(lines));
    }

    void DropQueued() {
        for (QueuedStatement& statement : Queued)
            KeepLines(std::move(statement.Lines));
        Queued.clear();
        QueuedStatements = 0;
        QueuedBytes = 0;
    }

    // What goes before a write sent once and never repeated: a pending BEGIN and savepoints
    // first, on their own; a link already lost refuses it.
    void StartUnrepeatedSend() {
        if (BeginPending || PendingLevels > 0)
            SendOnce({});
        if (!Lost.IsSuccess())
            Common::ThrowError(Lost);
        NoteWrite(true);
        AtWriteMoment(WriteMoment::Send);
    }

    // Sends one COPY like queued statements: through the broken-link check, never again. The
    // BEGIN of a pending transaction goes first, on its own.
    void SendCopy(const std::string& statement, const std::string& lines) {
        StartUnrepeatedSend();
        SendUnrepeated([&](PGConnection& connection) { connection.CopyRows(statement, lines); });
    }

    // Runs the sending on the current link; when the link turns out broken, replaces it and
    // raises 0x007F000B (the caller's transaction is lost with it), never sending again. A
    // commit whose link broke may have reached the server before: its failure says so under the
    // broken link (0x007F000D), so that no caller calls the write not stored.
    template <typename Send>
    void SendUnrepeated(const Send& send, bool commit = false) {
        std::shared_ptr<PGConnection> connection = Fetch();
        try {
            send(*connection);
        } catch (const Common::Error& error) {
            if (!IsBroken(*connection))
                throw;
            Common::Error broken;
            try {
                broken = Reconnect(error);
            } catch (const Common::Error& failed) {
                broken = failed;
            }
            if (commit)
                broken = MarkCommitFateUnknown(broken);
            if (CallerDepth != 0)
                Lost = broken;
            Common::ThrowError(broken);
        }
    }

    std::shared_ptr<PGConnection> Fetch() {
        MutexLock hold(Lock);
        return Current;
    }

    // Sends pipelined statements through the broken-link check, but never sends them again: some
    // may have run before the link went, and outside a transaction they stand committed.
    void SendOnce(const std::vector<std::string>& statements) {
        if (!Lost.IsSuccess())
            Common::ThrowError(Lost);
        NoteWrite(!statements.empty());
        if (!statements.empty())
            AtWriteMoment(WriteMoment::Send);
        if (std::exchange(BeginPending, false))
            return SendBegun(statements, 1 + std::exchange(PendingLevels, 0));
        const uint32_t levels = std::exchange(PendingLevels, 0);
        SendUnrepeated([&](PGConnection& connection) {
            if (levels > 0)
                connection.BeginAndExecutePipelined(statements, levels);
            else
                connection.ExecutePipelined(statements);
        });
    }

    // Sends the BEGIN of the caller's pending transaction with its first statements. Nothing of
    // the transaction has reached the server before, so on a broken link the whole of it is
    // sent once more on a new one; when that fails too, the transaction is lost.
    void SendBegun(const std::vector<std::string>& statements, uint32_t levels) {
        for (int attempt = 0;; ++attempt) {
            std::shared_ptr<PGConnection> connection = Fetch();
            try {
                connection->BeginAndExecutePipelined(statements, levels);
                return;
            } catch (const Common::Error& error) {
                // A statement the server refused leaves the transaction begun and failed on a
                // live link, for the caller's rollback.
                if (!IsBroken(*connection))
                    throw;
                Common::Error broken;
                bool reconnected = true;
                try {
                    broken = Reconnect(error);
                } catch (const Common::Error& failed) {
                    broken = failed;
                    reconnected = false;
                }
                // After acknowledged commits that may be lost, the transaction's statements may
                // build on them: it is not sent again.
                if (!reconnected || attempt > 0 || !Distrust().IsSuccess()) {
                    Lost = broken;
                    Common::ThrowError(broken);
                }
            }
        }
    }

    // The BEGIN of the caller's pending transaction, before the operation (a statement that is
    // not queued). Nothing of the transaction ran before it, so on a broken link it is sent again
    // on a new one. A link libpq already knows as gone sends nothing, and there the operation is
    // tried only for its own failure, which the transaction's error names as its cause.
    template <typename Operation>
    void SendPendingBegin(const Operation& operation) {
        if (!BeginPending) {
            // Savepoints inside a transaction already on the server: sent like queued statements.
            if (PendingLevels > 0)
                SendOnce({});
            return;
        }
        BeginPending = false;
        const uint32_t levels = 1 + std::exchange(PendingLevels, 0);
        std::shared_ptr<PGConnection> connection = Fetch();
        const std::vector<std::string> none;
        try {
            connection->BeginAndExecutePipelined(none, levels);
            return;
        } catch (const Common::Error& error) {
            if (!IsBroken(*connection))
                throw;
            Common::Error cause = error;
            if (!connection->IsOpen() && !EndedIdle(error)) {
                try {
                    operation(*connection);
                } catch (const Common::Error& refused) {
                    cause = refused;
                }
            }
            Common::Error broken;
            try {
                broken = Reconnect(cause);
            } catch (const Common::Error& failed) {
                Lost = failed;
                throw;
            }
            if (!Distrust().IsSuccess()) {
                Lost = broken;
                Common::ThrowError(broken);
            }
        }
        connection = Fetch();
        try {
            connection->BeginAndExecutePipelined(none, levels);
        } catch (const Common::Error& error) {
            if (!IsBroken(*connection))
                throw;
            Common::Error broken;
            try {
                broken = Reconnect(error);
            } catch (const Common::Error& failed) {
                broken = failed;
            }
            Lost = broken;
            Common::ThrowError(broken);
        }
    }

    // Runs the operation; when it fails because the link is gone, replaces the connection and,
    // outside a transaction, runs it once more. Inside one, the statements already sent are lost
    // with the old link, and sending this one alone would commit it on its own: the transaction
    // is marked lost instead.
    // firstWrite: the operation writes outside a transaction and the link had no commit that
    // was not known durable before it, so on a broken link it alone may be lost, and it is sent
    // again.
    template <typename Operation>
    void Guarded(const Operation& operation, bool firstWrite = false) {
        FlushQueued();
        if (!Lost.IsSuccess())
            Common::ThrowError(Lost);
        SendPendingBegin(operation);
        std::shared_ptr<PGConnection> connection = Fetch();
        try {
            operation(*connection);
            return;
        } catch (const Common::Error& error) {
            if (!IsBroken(*connection))
                throw;
            if (CallerDepth == 0) {
                if (firstWrite)
                    Unflushed = false;
                const Common::Error broken = Reconnect(error);
                if (!Distrust().IsSuccess())
                    Common::ThrowError(broken);
                // Commits the old link made stay unflushed across a session the server ended.
                Unflushed = firstWrite || Unflushed.load();
            } else {
                Common::Error broken;
                try {
                    broken = Reconnect(error);
                } catch (const Common::Error& failed) {
                    broken = failed;
                }
                Lost = broken;
                Common::ThrowError(broken);
            }
        }
        operation(*Fetch());
    }

    // Whether the server ended the link's session at its idle_session_timeout.
    static bool EndedIdle(const Common::Error& error) {
        for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
            if (link.GetCode() == ErrorCode::IdleSessionEnded)
                return true;
        return false;
    }

    // A link that still answers is not broken, also when it answers with an error: inside a
    // failed transaction the server refuses every statement until the rollback, "SELECT 1"
    // included.
    static bool IsBroken(PGConnection& connection) {
        if (!connection.IsOpen())
            return true;
        if (TransactionStatus(connection) == PQTRANS_INERROR)
            return false;
        try {
            connection.Execute(Common::String(u"SELECT 1"), nullptr);
        } catch (const Common::Error&) {
            return true;
        }
        return false;
    }

    // The broken link's error with the note, under it, that the server may have applied the
    // COMMIT sent on it; only this failure carries the note, not later writes the link refuses.
    static Common::Error MarkCommitFateUnknown(const Common::Error& broken) {
        Common::Error unknown = MakePgError(ErrorCode::CommitFateUnknown,
                                            u"The link broke before the answer to COMMIT came; "
                                            u"the server may have applied it.",
                                            COMMON_LINE_TAG);
        unknown.SetSubError(broken.GetSubError());
        Common::Error marked = MakePgError(broken.GetCode(), broken.GetMessage(), COMMON_LINE_TAG);
        marked.SetSubError(unknown);
        return marked;
    }

    // Opens a new connection with the stored string in place of the current one, which stays
    // the current one even when it cannot open. Raises the answer, 0x007F000B with the cause,
    // when it cannot.
    Common::Error Reconnect(const Common::Error& cause) {
        // No link is opened again to a database whose use the process ended.
        {
            std::lock_guard<std::mutex> hold(LinksLock);
            const Common::Error why = EndedWhy(Key);
            if (!why.IsSuccess())
                Common::ThrowError(why);
        }
        Common::Error broken = MakePgError(ErrorCode::ConnectionBroken,
                                           u"Connection to the database is broken.",
                                           COMMON_LINE_TAG);
        broken.SetSubError(cause);
        // The old link may have taken acknowledged commits with it, its own or (the server lost
        // them) those of any other link of the database: from now on nothing written to the
        // database can be trusted to build on what it holds. A link given up because its server
        // gave no sign of life is taken as one whose server crashed.
        const bool silent = WentSilent(*Fetch());
        const bool unflushed = Unflushed.exchange(false);
        // A session the server ended at its idle_session_timeout lost nothing it acknowledged:
        // the server runs on, and its commits reach the disk as every other asynchronous one
        // (the durability step at the run's end waits for them).
        if (EndedIdle(cause))
            Unflushed = unflushed;
        else if (silent || unflushed || AnyOtherLinkUnflushed()) {
            Common::Error distrust = MakePgError(
                ErrorCode::ConnectionBroken,
                u"A link to the database was replaced after commits that may not have been "
                u"stored; nothing more is written to it.",
                COMMON_LINE_TAG);
            distrust.SetSubError(cause);
            SetDistrust(distrust);
        }
        MutexLock hold(Lock);
        Current = CreateConnection();
        Current->TellLockWaitsAfter(LockWaitMs);
        RowTypes.reset();
        OpenCopy.clear();
        ++ReplacedLinks;
        try {
            Current->Open(ConnectionString);
        } catch (const Common::Error&) {
            Common::ThrowError(broken);
        }
        return broken;
    }

    // Shows the database's proof (SetWriteProof), if it has one, inside the outermost transaction
    // that wrote and is about to commit; a proof refused or failed rolls the transaction back and
    // raises why. A link that breaks meanwhile takes the transaction with it.
    void ProveWrites() {
        const std::shared_ptr<const WriteProof> proof = FindWriteProof(Identity());
        if (!proof)
            return;
        std::vector<std::unique_ptr<Recordset>> answers;
        try {
            SendUnrepeated([&](PGConnection& connection) {
                connection.ExecutePipelinedRows(proof->Statements, answers);
            });
        } catch (const Common::Error&) {
            // A link that broke was replaced, its transaction gone with it.
            EndTransaction();
            throw;
        }
        const std::unique_ptr<Recordset>* last = answers.empty() ? nullptr : &answers.back();
        if (last && *last && (*last)->TestState(EndOfRows) == 0 &&
            (*last)->GetNarrowString(0) == proof->Expected)
            return;
        EndTransaction();
        Common::ThrowError(proof->Refused());
    }

    // Rolls back the transaction the current link has open, if any; its failure is traced.
    void EndTransaction() noexcept {
        try {
            const std::shared_ptr<PGConnection> connection = Fetch();
            const PGTransactionStatusType status = TransactionStatus(*connection);
            if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
                connection->Rollback();
        } catch (const Common::Error& error) {
            Common::TraceError(1, error);
        }
    }

    // A statement that may write, outside a transaction, stands committed (asynchronously) once
    // sent; inside one it counts when the transaction commits.
    void NoteWrite(bool writes) {
        if (!writes)
            return;
        RefuseUntrustedWrite();
        if (CallerDepth == 0)
            Unflushed = true;
        else
            Wrote = true;
    }

    // Whether a statement that writes (writes) is, outside a transaction, the link's first
    // write since its last durable point.
    bool FirstWrite(bool writes) const { return writes && CallerDepth == 0 && !Unflushed; }

    // After a replaced link that may have lost acknowledged commits, a write is refused.
    void RefuseUntrustedWrite() const {
        if (!Untrusted.IsSuccess())
            Common::ThrowError(Untrusted);
        if (Trust && Trust->Lost.load())
            Common::ThrowError(Distrust());
    }

    // Why writes are refused: this link's reason, else its database's; success while they are
    // not.
    Common::Error Distrust() const {
        if (!Untrusted.IsSuccess() || !Trust || !Trust->Lost.load())
            return Untrusted;
        std::lock_guard<std::mutex> hold(Trust->Lock);
        return Trust->Why;
    }

    // Refuses every later write of this link and of every link of its database.
    void SetDistrust(const Common::Error& reason) {
        if (Untrusted.IsSuccess())
            Untrusted = reason;
        if (!Trust)
            return;
        std::lock_guard<std::mutex> hold(Trust->Lock);
        if (!Trust->Lost.load()) {
            Trust->Why = reason;
            Trust->Lost = true;
        }
    }

    // Joins the trust of the database the current link reached, by the key its server gave
    // when the link opened (none while it is not open). Called under LinksLock.
    void JoinDatabase(const std::string& key) {
        Key = key;
        if (key.empty())
            return;
        std::erase_if(Trusts, [](const auto& entry) { return entry.second.expired(); });
        std::weak_ptr<DatabaseTrust>& known = Trusts[key];
        Trust = known.lock();
        if (!Trust) {
            Trust = std::make_shared<DatabaseTrust>();
            known = Trust;
        }
    }

    // Whether another link of the same database has commits not known durable.
    bool AnyOtherLinkUnflushed() const {
        std::lock_guard<std::mutex> hold(LinksLock);
        if (!Trust)
            return false;
        for (const StableConnection* link : Links)
            if (link != this && link->Trust == Trust && link->Unflushed.load())
                return true;
        return false;
    }

    // One synchronous commit: when it returns, every commit the server acknowledged before is
    // on its disk. The server flushes its log at a commit only when the transaction wrote to the
    // log, so the transaction writes a transactional log message of no content (it changes no
    // table and needs no privilege). It waits at most that long for the server. A link that
    // cannot make it counts as replaced, and nothing more is written on it.
    bool MakeCommitsDurable(uint32_t milliseconds) noexcept {
        CancelOpenCopy();
        Common::Error failure;
        try {
            std::shared_ptr<PGConnection> connection = Fetch();
            // A transaction the caller left open ends without its writes.
            std::string text = CallerDepth != 0 ? "ROLLBACK; " : "";
            text += "BEGIN; SET LOCAL synchronous_commit = on; "
                    "SELECT pg_logical_emit_message(true, 'merrowick', ''); COMMIT";
            if (connection->ExecuteWithin(text, milliseconds, failure))
                return true;
        } catch (const Common::Error& error) {
            failure = error;
        } catch (...) {
        }
        ++ReplacedLinks;
        Common::TraceError(1, failure);
        Common::Error distrust = MakePgError(ErrorCode::ConnectionBroken,
                                             u"Commits on a link to the database could not be "
                                             u"made durable; nothing more is written to it.",
                                             COMMON_LINE_TAG);
        distrust.SetSubError(failure);
        SetDistrust(distrust);
        return false;
    }

    Mutex Lock;
    std::shared_ptr<PGConnection> Current;  // never empty
    Common::String ConnectionString;
    // What TellLockWaitsAfter asked of every link.
    uint32_t LockWaitMs = 0;
    std::shared_ptr<TypeMap> LastTypeMap;
    // The types the rows that travel by COPY are written by, taken once per link.
    std::shared_ptr<TypeMap> RowTypes;
    // How the rows of each INSERT text travel by COPY (Usable false: they cannot); the texts are
    // the few of the tuple writers' prepared statements.
    struct KnownLayout {
        std::string Text;
        CopyLayout Layout;
        bool Usable = true;
    };
    static constexpr size_t MaxLayouts = 64;
    std::vector<std::unique_ptr<KnownLayout>> Layouts;
    // Emptied line buffers, kept with their memory.
    static constexpr size_t MaxSpareLines = 4;
    std::vector<std::string> SpareLines;
    // Transaction levels the caller has begun and not yet ended.
    uint32_t CallerDepth = 0;
    // The caller began its outermost level and the BEGIN is not sent yet.
    bool BeginPending = false;
    // Inner levels the caller began whose SAVEPOINT is not sent yet (the innermost ones).
    uint32_t PendingLevels = 0;
    // While set, the caller's transaction went with a broken link: its Commits raise this, its
    // Rollbacks succeed, statements are not sent, until CallerDepth is back at 0.
    Common::Error Lost;
    // Statements waiting to be sent; sent at the latest when this many inlined ones, or this
    // many bytes, are waiting (rows that go by COPY count by their bytes only: a transaction's
    // rows then travel in few COPYs).
    static constexpr size_t MaxQueued = 1000;
    static constexpr size_t MaxQueuedBytes = size_t(8) << 20;
    std::vector<QueuedStatement> Queued;
    // A table's queued lines go ahead into a COPY left open once they are this many bytes.
    static constexpr size_t StreamBytes = size_t(256) << 10;
    // The statement of the COPY left open on the current link; empty when none is.
    std::string OpenCopy;
    // The bytes of the lines last sent ahead, and the bytes queued since.
    size_t LastSentBytes = 0;
    size_t QueuedSinceSent = 0;
    // The queued entries other than COPY rows, and the bytes of everything queued.
    size_t QueuedStatements = 0;
    size_t QueuedBytes = 0;
    // Statements that may have written were sent in the current transaction (or outside one).
    bool Wrote = false;
    // Writes were committed, asynchronously, since the link was opened or last made durable.
    // Other links of the database read it when they are replaced.
    std::atomic<bool> Unflushed{false};
    // Set once this link was replaced (or could not make its commits durable) while acknowledged
    // commits were not known durable: every later write raises it.
    Common::Error Untrusted;
    // The trust of the database the link reached and its key (DatabaseKey); empty before it
    // was first open. Set under LinksLock.
    std::shared_ptr<DatabaseTrust> Trust;
    std::string Key;
};

}  // namespace CMSDB::PostgreSQL::Detail

namespace CMSDB::PostgreSQL {

std::shared_ptr<PGConnection> CreateStableConnection() {
    return std::make_shared<Detail::StableConnection>(CreateConnection(), Common::String());
}

uint64_t ReplacedLinkCount() { return Detail::ReplacedLinks.load(); }

std::string DatabaseIdentity(PGConnection& connection) {
    if (auto* stable = dynamic_cast<Detail::StableConnection*>(&connection))
        return stable->Identity();
    return Detail::DatabaseKey(connection);
}

bool MakeCommitsDurable(uint32_t milliseconds) {
    // One bound for the whole step: a link that gives no answer to a connection's wait is given
    // up sooner still.
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::min(milliseconds, Detail::GetAnswerBoundMs()));
    std::lock_guard<std::mutex> hold(Detail::LinksLock);
    bool durable = true;
    for (Detail::StableConnection* link : Detail::Links) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - Clock::now());
        durable = link->MakeDurable(uint32_t(std::max<long long>(left.count(), 0))) && durable;
    }
    return durable;
}

void EndStatementsTo(const std::string& database, const Common::Error& why) {
    if (database.empty())
        return;
    std::lock_guard<std::mutex> hold(Detail::LinksLock);
    Detail::EndedDatabases.emplace(database, why);
    for (Detail::StableConnection* link : Detail::Links)
        link->EndIfEnded();
}

void SetWriteProof(const std::string& database, std::shared_ptr<const WriteProof> proof) {
    std::lock_guard<std::mutex> hold(Detail::ProofsLock);
    if (proof)
        Detail::Proofs[database] = std::move(proof);
    else
        Detail::Proofs.erase(database);
    Detail::AnyProof = !Detail::Proofs.empty();
}

namespace Detail {

void SetWriteSeam(WriteSeam seam) {
    std::lock_guard<std::mutex> hold(SeamLock);
    HasSeam = bool(seam);
    Seam = std::move(seam);
}

}  // namespace Detail

}  // namespace CMSDB::PostgreSQL
