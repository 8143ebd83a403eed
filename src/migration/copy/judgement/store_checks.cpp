#include "migration/copy/judgement/store_checks.h"

#include "common/format.h"
#include "common/secret_text.h"
#include "db/data_errors.h"
#include "db/postgresql/connection_string.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "db/sqlite/sqlite_file_name.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/connection_string_parser.h"
#include "dml/dispatch/core_config_reader.h"
#include "dml/store/store_creation.h"
#include "migration/copy/judgement/postgres_rights.h"
#include "migration/copy/judgement/sqlite_target.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Dml::Migration {
namespace {

// SQLite's primary codes (the low byte of its extended ones): a file that is not a database; a
// damaged one; one that cannot be opened; a database another connection holds locked.
constexpr uint32_t SqliteNotADatabase = 26;
constexpr uint32_t SqliteCorrupt = 11;
constexpr uint32_t SqliteCantOpen = 14;
constexpr uint32_t SqliteBusy = 5;
constexpr uint32_t SqliteLocked = 6;

// The innermost error of the chain: the one that says what went wrong.
Common::Error InnermostError(const Common::Error& error) {
    Common::Error innermost = error;
    while (!innermost.GetSubError().IsSuccess())
        innermost = innermost.GetSubError();
    return innermost;
}

// Protocols whose store is the whole SQLite file: two cores on one such file would each lay
// their own schema and rows into it. (The "external-sql" cores of one file share it by design,
// each mapping one table.)
bool OwnsWholeFile(const Common::String& protocol) {
    return protocol.empty() || protocol == u"sqlite-v1" || protocol == u"filteredv1" ||
           protocol == u"sqlite-v2" || protocol == u"large-sqlite-v2";
}

// The format an SQLite file without a protocol in its "Info" table holds, detected from its
// tables as a bare path detects it: "sqlite-v1" for the v1 tuple table, "sqlite-v2" for the v2
// tuple tables; empty for a file that holds neither (a new store may be laid into it). The file
// is read as the store's opening would see it, so that neither it nor its journal files change.
// A file that cannot be read is left to the checks and the open that follow.
std::string DetectSqliteFileContent(const std::string& path) {
    Data::Sqlite::ExistingFileFailure failure;
    const std::unique_ptr<Data::Sqlite::ExistingFile> file = Data::Sqlite::OpenExistingFile(
        path, Data::Sqlite::ExistingFileReading::Recovered, failure);
    if (!file)
        return std::string();
    sqlite3_stmt* statement = nullptr;
    const int prepared = sqlite3_prepare_v2(
        file->Handle(),
        "SELECT "
        "EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name LIKE '%BusinessObjects'),"
        "EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name LIKE '%NumericTuple')",
        -1, &statement, nullptr);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalizer(statement,
                                                                          &sqlite3_finalize);
    if (prepared != SQLITE_OK || sqlite3_step(statement) != SQLITE_ROW)
        return std::string();
    if (sqlite3_column_int(statement, 0) != 0)
        return "sqlite-v1";
    if (sqlite3_column_int(statement, 1) != 0)
        return "sqlite-v2";
    return std::string();
}

// Whether a store of the expected word keeps its objects in the tables of the detected format:
// the two v1 words share one layout, and so do the two v2 words.
bool FitsDetectedContent(const std::string& detected, const std::string& expected) {
    if (detected == "sqlite-v1")
        return expected == "sqlite-v1" || expected == "filteredv1";
    if (detected == "sqlite-v2")
        return expected == "sqlite-v2" || expected == "large-sqlite-v2";
    return true;
}

// The longest ending SQLite gives the files it keeps beside a database ("-journal"; "-wal" and
// "-shm" are shorter): a database's name must leave room for it.
constexpr size_t LongestJournalEnding = 8;

std::string ErrnoText(int error) {
    return std::strerror(error);
}

// The path made absolute against the working directory, as SQLite names the file; the path
// itself when the working directory cannot be read.
std::string AbsolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/')
        return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return path;
    return std::string(buffer) + "/" + path;
}

// Names too long to be made or opened: a component longer than a file name may be (the last one
// with its journal's ending), or a whole path longer than SQLite or the system opens. Checked on
// the text alone, so that nothing is created on the way to a path that cannot be used.
Common::String CheckPathLengths(const Common::String& location, const std::string& path) {
    const std::string absolute = AbsolutePath(path);
    size_t start = 0;
    while (start < absolute.size()) {
        size_t end = absolute.find('/', start);
        const bool last = end == std::string::npos;
        if (last)
            end = absolute.size();
        const size_t length = end - start + (last ? LongestJournalEnding : 0);
        if (length > NAME_MAX)
            return Common::FormatPlaceholders(
                last ? u"Database '{0}' cannot be used: its file name '{1}' is too long ({2} "
                       u"bytes with the ending of its journal file; a name may have {3})."
                     : u"Database '{0}' cannot be used: the directory name '{1}' in its path is too "
                       u"long ({2} bytes; a name may have {3}).",
                location, Common::FromUtf8(absolute.substr(start, end - start)),
                Common::FromUtf8(std::to_string(length)), Common::FromUtf8(std::to_string(NAME_MAX)));
        start = end + 1;
    }
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    size_t longest = PATH_MAX - 1 - LongestJournalEnding;
    if (vfs != nullptr && static_cast<size_t>(vfs->mxPathname) - 1 < longest)
        longest = static_cast<size_t>(vfs->mxPathname) - 1;
    if (absolute.size() > longest)
        return Common::FormatPlaceholders(
            u"Database '{0}' cannot be used: its full path is {1} bytes long, and a database path "
            u"may have {2}.",
            location, Common::FromUtf8(std::to_string(absolute.size())),
            Common::FromUtf8(std::to_string(longest)));
    return Common::String();
}

// The directory the path's file is (or would be) in.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why an existing file cannot be opened for reading and writing, as the store's open will try it;
// empty when it can. The open itself is tried: access() answers from the mode bits and the
// mount, and passes an append-only file (chattr +a), which an open for writing is refused.
// Closing the descriptor drops this process's POSIX locks on the file; no store of the run is
// open while the checks run.
std::string OpenForWritingFailure(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor >= 0) {
        ::close(descriptor);
        return std::string();
    }
    const int error = errno;
    if (error == EPERM) {
        // The inode's flags say which of them keeps the file from being written.
        const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        int flags = 0;
        const bool known = reader >= 0 && ::ioctl(reader, FS_IOC_GETFLAGS, &flags) == 0;
        if (reader >= 0)
            ::close(reader);
        if (known && (flags & FS_IMMUTABLE_FL) != 0)
            return "the file is immutable (chattr +i)";
        if (known && (flags & FS_APPEND_FL) != 0)
            return "the file is append-only (chattr +a)";
    }
    return ErrnoText(error);
}

// Whether the directory is append-only (chattr +a): files can be made there but never removed,
// so SQLite's journal files, made and removed beside the database, fail it part way.
bool IsAppendOnlyDirectory(const std::string& directory) {
    const int descriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0)
        return false;
    int flags = 0;
    const bool known = ::ioctl(descriptor, FS_IOC_GETFLAGS, &flags) == 0;
    ::close(descriptor);
    return known && (flags & FS_APPEND_FL) != 0;
}

// Whether the file, or the directory that would take the files SQLite keeps beside it, can be
// written. The file is opened as the store will open it (see OpenForWritingFailure); the
// directory is asked with access(), which answers for the caller as the system will, a
// read-only file system included. An existing database's directory is that of the file its
// links lead to, where SQLite keeps its journal files; a missing target's is the nearest
// directory that exists, where the missing ones would be made, and every entry on the way
// must be a directory.
Common::String CheckWritable(const Common::String& location, const std::string& path,
                             StoreUse use, bool exists) {
    const Common::String role = use == StoreUse::Source ? u"Source" : u"Target";
    const Common::String opening =
        use == StoreUse::Source ? u" (opening a source writes to it)" : u"";
    if (exists) {
        const std::string failure = OpenForWritingFailure(path);
        if (!failure.empty())
            return Common::FormatPlaceholders(u"{0} database '{1}' cannot be written{2}: {3}.",
                                              role, location, opening,
                                              Common::FromUtf8(failure));
    }
    std::string directory;
    if (exists) {
        char resolved[PATH_MAX];
        directory = DirectoryOf(::realpath(path.c_str(), resolved) != nullptr ? resolved : path);
    } else {
        directory = DirectoryOf(path);
        struct stat status {};
        while (::stat(directory.c_str(), &status) != 0 && directory != "." && directory != "/")
            directory = DirectoryOf(directory);
        if (::stat(directory.c_str(), &status) == 0 && !S_ISDIR(status.st_mode))
            return Common::FormatPlaceholders(
                u"{0} database '{1}' cannot be created: '{2}' on its path is not a directory.",
                role, location, Common::FromUtf8(directory));
    }
    std::string failure;
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        failure = ErrnoText(errno);
    else if ((exists || directory == DirectoryOf(path)) && IsAppendOnlyDirectory(directory))
        failure = "the directory is append-only (chattr +a), and SQLite removes the files it "
                  "kept there";
    if (!failure.empty())
        return Common::FormatPlaceholders(
            u"{0} database '{1}' cannot be written{2}: its directory '{3}' does not take the "
            u"files kept beside it: {4}.",
            role, location, opening, Common::FromUtf8(directory), Common::FromUtf8(failure));
    return Common::String();
}

// Whether a store of the protocol keeps what is written to it after the process ends: a
// file or a database server. An in-memory store and the message queue keep nothing, and an
// SQLite file with an empty name is a temporary database that SQLite deletes when it is closed.
bool KeepsWhatIsWritten(const Common::String& protocol) {
    return IsSqliteFileProtocol(protocol) || IsPostgreSqlConnectionString(protocol) ||
           IsRelPostgresConnectionString(protocol);
}

// The relational cores read their SQL scripts by paths relative to the database's directory
// (or the home of a PostgreSQL core): an absolute path is joined to it all the same and names
// no file. Whether a script can be read is the relational dry run's question (ReadUserFile).
Common::String CheckScriptPaths(const ConnectionStringValue& connection) {
    const Common::String& protocol = connection.GetProtocol();
    if (!IsRelSqliteConnectionString(protocol) && !IsRelPostgresConnectionString(protocol))
        return Common::String();
    std::vector<Common::String> scripts;
    try {
        scripts = ExtractParameterValues(u"path_to_script", connection.GetParameters());
    } catch (const Common::Error&) {
        return Common::String();
    }
    for (const Common::String& script : scripts) {
        if (!script.empty() && script.front() == u'/')
            return Common::FormatPlaceholders(
                u"Relational core '{0}': its script path '{1}' is absolute; 'path_to_script' "
                u"names a script by its path relative to the database's directory.",
                connection.GetLocation(), script);
    }
    return Common::String();
}

bool HasParameter(const ConnectionStringValue& connection, const Common::String& name) {
    try {
        ExtractParameterValues(name, connection.GetParameters());
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

// A location ends at the first "#". In the connection string of a store over an SQLite file,
// an entry after it that is no parameter ("name=value") is the rest of a file name the "#"
// cut off: the store would open the file the text before it names, and so does a "#" that
// nothing follows in a text the user wrote ("data#"). Such a file is named by its "file:" name,
// "%23" standing for each "#" (as SQLite decodes it).
Common::String CheckCutLocation(const ConnectionStringValue& connection, bool direct) {
    const Common::String& raw = connection.GetText();
    const size_t hash = raw.find(u'#');
    if (hash == Common::String::npos)
        return Common::String();
    std::optional<Common::String> cut;
    for (const Common::String& entry : connection.GetParameters()) {
        const size_t equals = entry.find(u'=');
        if (!entry.empty() && (equals == Common::String::npos || equals == 0)) {
            cut = entry;
            break;
        }
    }
    // A "#" that nothing follows in a text the user wrote ("data#") cut off a name too.
    if (!cut && direct && raw.back() == u'#')
        cut = Common::String();
    // A parameter no SQLite store of the protocol takes is as likely the rest of a file name
    // ("data#v=1.db3"). A configuration's cores carry the parameters its elements give.
    bool untaken = false;
    if (!cut && direct) {
        const bool relational = IsRelSqliteConnectionString(connection.GetProtocol());
        for (const Common::String& entry : connection.GetParameters()) {
            const Common::String name = entry.substr(0, entry.find(u'='));
            const bool taken =
                name.empty() || name == u"home" ||
                (relational && (name == u"path_to_script" || name == u"schema" ||
                                name == u"primary_key" || name.rfind(u"blob_pattern|", 0) == 0));
            if (!taken) {
                cut = entry;
                untaken = true;
                break;
            }
        }
    }
    if (!cut)
        return Common::String();
    const Common::String& text = connection.GetHiddenText();
    const Common::String& protocol = connection.GetProtocol();
    const size_t start = protocol.empty() ? 0 : protocol.size() + 3;
    const bool uri = text.compare(start, 5, u"file:") == 0;
    Common::String suggestion = text.substr(0, start) + (uri ? u"" : u"file:");
    for (size_t at = start; at < text.size(); ++at) {
        const char16_t c = text[at];
        suggestion += c == u'#'             ? Common::String(u"%23")
                      : c == u'%' && !uri   ? Common::String(u"%25")
                      : c == u'?' && !uri   ? Common::String(u"%3F")
                                            : Common::String(1, c);
    }
    if (cut->empty())
        return Common::FormatPlaceholders(
            u"Database location '{0}' ends at a '#' of '{1}' that nothing follows. A location "
            u"cannot hold '#': name such a file by its 'file:' name with '%23' for '#', as in "
            u"'{2}'.",
            std::vector<Common::String>{connection.GetLocation(), text, suggestion});
    return Common::FormatPlaceholders(
        untaken ? u"Database location '{0}' ends at the '#' of '{1}': what follows ('{2}') is "
                  u"no parameter an SQLite store takes. A location cannot hold '#': name such a "
                  u"file by its 'file:' name with '%23' for '#', as in '{3}'."
                : u"Database location '{0}' ends at the '#' of '{1}': what follows ('{2}') is no "
                  u"parameter (name=value). A location cannot hold '#': name such a file by its "
                  u"'file:' name with '%23' for '#', as in '{3}'.",
        std::vector<Common::String>{connection.GetLocation(), text,
                                    Common::HideSecrets(std::u16string_view(*cut)), suggestion});
}

}  // namespace

// SQLite reads, writes and removes a database's "-wal", "-shm" and "-journal" beside the file
// its name leads to as the database's own files: through a symbolic link it writes the file the
// link leads to, through a hard link every other name of the file, on a FIFO it blocks and on a
// directory it fails after the database was opened. A journal name taken by anything but a
// regular file of its own is refused before the database is opened. A link or a second name
// may hold the database's committed transactions (a "-wal" a writer left, a "-journal" that
// rolls back an unfinished one): the remedy puts a copy of what it holds in its place, never
// takes it away. Anything else holds nothing SQLite wrote, and is moved aside.
Common::String CheckCompanionFiles(const Common::String& location, const std::string& path) {
    for (const char* ending : {"-wal", "-shm", "-journal"}) {
        const std::string name = Data::Sqlite::CompanionFileOf(path, ending);
        struct stat status {};
        const std::string what = Data::Sqlite::JudgeCompanionFile(name);
        if (what.empty())
            continue;
        // A link or a second name of a regular file (a link to a device, a directory or
        // nothing holds nothing to keep).
        const bool linked = ::stat(name.c_str(), &status) == 0 && S_ISREG(status.st_mode);
        return Common::FormatPlaceholders(
            linked ? u"Database '{0}' cannot be used: its journal file '{1}' is {2}, not a file "
                     u"of the database's own, which SQLite reads, writes and removes. What it "
                     u"holds may be transactions of the database: put a copy of it in a file of "
                     u"its own in its place, which keeps them (as in: cp '{1}' '{1}.own' && mv "
                     u"'{1}.own' '{1}'), and run again."
                   : u"Database '{0}' cannot be used: its journal file '{1}' is {2}, not a file "
                     u"of the database's own, which SQLite reads, writes and removes. Move "
                     u"'{1}' elsewhere and run again.",
            location, Common::FromUtf8(name), Common::FromUtf8(what));
    }
    return Common::String();
}

namespace {

// A bare path opens the store its "Info" table names: a word no store knows is refused as the
// word itself would be, and a store that is not one of the tool's SQLite files (a server's, one
// that keeps nothing, a relational one) cannot be opened at a path.
Common::String CheckLabelledProtocol(const Common::String& location, const std::string& stored) {
    const Common::String word = Common::FromUtf8(stored);
    if (!IsKnownStoreProtocol(word))
        return Common::FormatPlaceholders(
            u"Database '{0}': its \"Info\" table names the protocol '{1}'. Protocol '{1}' is not "
            u"supported: no store can be opened for it.",
            location, word);
    if (SqliteStoreProtocolOf(word).empty())
        return Common::FormatPlaceholders(
            u"Database '{0}': its \"Info\" table names the protocol '{1}', which a bare path "
            u"does not open: a bare path opens the tool's SQLite stores only ('sqlite-v1', "
            u"'filteredv1', 'sqlite-v2', 'large-sqlite-v2').",
            location, word);
    return Common::String();
}

// SQLite's own names that open no file of their own: an in-memory database or the temporary one
// of an empty name keeps nothing after the run, a source there holds nothing, and a URI name
// whose parameters or host would change how the file is opened is not opened at all. Empty for
// the name of a file.
Common::String CheckSqliteSpecialName(const ConnectionStringValue& connection, StoreUse use) {
    const Data::Sqlite::FileName name = Data::Sqlite::ResolveFileName(connection.GetLocationPath());
    const Common::String& location = connection.GetLocation();
    switch (name.Kind) {
        case Data::Sqlite::FileNameKind::File:
            return Common::String();
        case Data::Sqlite::FileNameKind::Unusable:
            return Common::FormatPlaceholders(u"Database '{0}' cannot be used: {1}.", location,
                                              Common::FromUtf8(name.Reason));
        case Data::Sqlite::FileNameKind::Memory:
            if (use == StoreUse::Target)
                return Common::FormatPlaceholders(
                    u"Target '{0}' keeps nothing after the run (SQLite keeps '{1}' in memory): a "
                    u"copy needs a target that keeps what is written.",
                    connection.GetHiddenText(), location);
            break;
        case Data::Sqlite::FileNameKind::Temporary:
            if (use == StoreUse::Target)
                return Common::FormatPlaceholders(
                    u"Target '{0}' names no database: it would be a temporary one, gone when the "
                    u"run ends. A copy needs a target that keeps what is written.",
                    connection.GetHiddenText());
            break;
    }
    return Common::FormatPlaceholders(u"Source database '{0}' does not exist.", location);
}

// Whether a PostgreSQL store's location is written as one of libpq's connection strings rather
// than a database's name: a URI ("postgresql://user:secret@host:5432/db", which a store's own
// "postgresql://" leaves as "user:secret@host:5432/db"), or key=value pairs ("host=h
// dbname=d"). The store would take the whole text for the name of a database on the default
// server, and the password in it for part of a name shown in lines.
bool IsLibpqConnectionText(const Common::String& location) {
    return location.find_first_of(u"@?=") != Common::String::npos ||
           location.rfind(u"postgresql://", 0) == 0 || location.rfind(u"postgres://", 0) == 0;
}

// Whether a bare location (no protocol word) is one of libpq's key=value connection strings
// rather than a file's name: it pairs "password" or "sslpassword" with a value, or two of
// libpq's keywords ("host=h dbname=d"). A file name with one such pair ("host=a.db3") or with
// pairs of other words ("run=1 level=3.db3") stays a file's name.
bool IsBareLibpqConnectionText(const Common::String& location) {
    size_t keywords = 0;
    for (const Common::String& keyword : KeyValueKeywords(location)) {
        if (keyword == u"password" || keyword == u"sslpassword")
            return true;
        keywords += CMSDB::PostgreSQL::IsLibpqKeyword(Common::ToUtf8(keyword)) ? 1 : 0;
    }
    return keywords >= 2;
}

// What one core (or a direct connection string) may not be opened for: its protocol, and for an
// SQLite file its presence and kind. The reason is one sentence; empty when none.
Common::String CheckSingleStore(const ConnectionStringValue& connection, StoreUse use,
                                bool direct = false) {
    const Common::String& protocol = connection.GetProtocol();
    // libpq's connection strings given where a file's name or a store's string is read: the
    // line shows neither, since they hold the login's password.
    if (protocol == u"postgres" ||
        (protocol.empty() && IsBareLibpqConnectionText(connection.GetLocation())))
        return Common::FormatPlaceholders(
            u"{0} '{1}' reads as a libpq URI or key=value connection string, which is not taken: "
            u"a PostgreSQL store is written as "
            u"'postgresql://<database>#host=<host>#port=<port>#user=<user>#password={<password>}'.",
            use == StoreUse::Target ? u"Target" : u"Source",
            protocol.empty() ? Common::String(u"…") : protocol + u"://…");
    if (!IsKnownStoreProtocol(protocol))
        return Common::FormatPlaceholders(
            u"Protocol '{0}' is not supported: no store can be opened for it.", protocol);
    // A copy that ended 0 must have kept every object: its target outlives the run.
    if (use == StoreUse::Target && !KeepsWhatIsWritten(protocol))
        return Common::FormatPlaceholders(
            u"Target '{0}' keeps nothing after the run (protocol '{1}'): a copy needs a target "
            u"that keeps what is written.",
            connection.GetHiddenText(), protocol);
    // libpq would pick a database by itself (PGDATABASE, else the role's name): a store that
    // keeps what is written, but one the user never named, often the server's maintenance
    // database. A target is written to, so it is named.
    if (use == StoreUse::Target && connection.GetLocation().empty() &&
        IsPostgresStoreProtocol(protocol))
        return Common::FormatPlaceholders(
            u"Target '{0}' names no PostgreSQL database: libpq would pick one by itself (from "
            u"PGDATABASE, else the role's name). Name the database to copy into, as in "
            u"'{1}://<database>#host=...'.",
            connection.GetHiddenText(), protocol);
    if (IsPostgresStoreProtocol(protocol) && IsLibpqConnectionText(connection.GetLocation()))
        return Common::FormatPlaceholders(
            u"{0} '{1}://…' names its database as a libpq URI or key=value connection string, "
            u"which is not taken: the location of a '{1}' store is the database's name alone "
            u"and the server and login are parameters, as in "
            u"'{1}://<database>#host=<host>#port=<port>#user=<user>#password={<password>}'.",
            use == StoreUse::Target ? u"Target" : u"Source", protocol);
    if (IsPostgresStoreProtocol(protocol)) {
        const Common::String unused = CheckPostgresParameters(connection);
        if (!unused.empty())
            return unused;
    }
    if (use == StoreUse::Target && connection.GetLocation().empty())
        return Common::FormatPlaceholders(
            u"Target '{0}' names no database: it would be a temporary one, gone when the run "
            u"ends. A copy needs a target that keeps what is written.",
            connection.GetHiddenText());
    if (protocol.rfind(u"rel-sqlite", 0) == 0 && !HasParameter(connection, u"path_to_script"))
        return Common::FormatPlaceholders(
            u"Relational core '{0}' has no parameter 'path_to_script' (the SQL script, next to "
            u"its database file, that prepares its tables).",
            connection.GetLocation());
    const Common::String scriptPath = CheckScriptPaths(connection);
    if (!scriptPath.empty())
        return scriptPath;
    if (!IsSqliteFileProtocol(protocol))
        return Common::String();
    const Common::String& location = connection.GetLocation();
    const Common::String cut = CheckCutLocation(connection, direct);
    if (!cut.empty())
        return cut;
    const Common::String special = CheckSqliteSpecialName(connection, use);
    if (!special.empty())
        return special;
    const std::string path = SqliteFileOf(connection).Path;
    const Common::String tooLong = CheckPathLengths(location, path);
    if (!tooLong.empty())
        return tooLong;
    const Common::String journal = CheckCompanionFiles(location, path);
    if (!journal.empty())
        return journal;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int missing = errno;
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode)) {
            char linked[PATH_MAX];
            const ssize_t length = ::readlink(path.c_str(), linked, sizeof linked - 1);
            return Common::FormatPlaceholders(
                u"Database '{0}' cannot be used: it is a symbolic link to '{1}', which cannot "
                u"be reached: {2}.",
                location,
                Common::FromUtf8(std::string(linked, length > 0 ? size_t(length) : 0)),
                Common::FromUtf8(ErrnoText(missing)));
        }
        if (missing != ENOENT && missing != ENOTDIR)
            return Common::FormatPlaceholders(u"Database '{0}' cannot be used: {1}.", location,
                                              Common::FromUtf8(ErrnoText(missing)));
        if (use == StoreUse::Source)
            return Common::FormatPlaceholders(u"Source database '{0}' does not exist.", location);
        return CheckWritable(location, path, use, false);
    }
    if (!S_ISREG(status.st_mode))
        return Common::FormatPlaceholders(u"Database '{0}' is not a file.", location);
    const Common::String unwritable = CheckWritable(location, path, use, true);
    if (!unwritable.empty())
        return unwritable;
    if (status.st_size == 0)
        return Common::String();
    std::string stored;
    try {
        stored = ReadSqliteFileProtocol(Common::FromUtf8(path));
    } catch (const Common::Error& error) {
        const Common::String damaged = DescribeDamagedDatabase(error, connection);
        if (!damaged.empty())
            return damaged;
        // No room where the reading makes SQLite's files: the line names that directory.
        const Common::Error noRoom = Common::FindOwnRecord(error, Data::ErrorNoRoom);
        if (!noRoom.IsSuccess())
            return Common::FormatPlaceholders(u"Database '{0}' cannot be read: {1}.", location,
                                              noRoom.GetMessage());
        const Common::Error cause = InnermostError(error);
        // Unfinished writes that no private copy can be made to read are left to what follows:
        // a target's judgement names TMPDIR and the room the copy needs, and a source's opening
        // recovers them as it reads the file.
        if ((cause.GetCode() & 0xFF) == SqliteCantOpen &&
            !Data::Sqlite::FindUnfinishedWrites(path).empty())
            return Common::String();
        return Common::FormatPlaceholders(u"Database '{0}' cannot be read: {1}", location,
                                          cause.GetMessage());
    }
    if (protocol.empty() && !stored.empty())
        return CheckLabelledProtocol(location, stored);
    const std::string expected = SqliteStoreProtocolOf(protocol);
    if (expected.empty())
        return Common::String();
    const auto refuse = [&](const std::string& found) {
        return Common::FormatPlaceholders(u"Database '{0}' is a '{1}' store, not '{2}'.", location,
                                          Common::FromUtf8(found), protocol);
    };
    if (!stored.empty())
        return stored != expected ? refuse(stored) : Common::String();
    // Without a protocol in "Info" the store would take the word given and write it there: the
    // file's tables must fit it.
    const std::string detected = DetectSqliteFileContent(path);
    return FitsDetectedContent(detected, expected) ? Common::String() : refuse(detected);
}

class CollectingConfigReader final : public ConfigReader {
public:
    void OnCoreConfig(const std::shared_ptr<CoreConfig>& config, const Common::String&) override {
        Configs.push_back(config);
    }
    std::vector<std::shared_ptr<CoreConfig>> Configs;
};

Common::String TrimmedClassName(const Common::String& name) {
    const size_t first = name.find_first_not_of(u" \t\r\n");
    if (first == Common::String::npos)
        return Common::String();
    return name.substr(first, name.find_last_not_of(u" \t\r\n") - first + 1);
}

// The same file whatever name or path reaches it.
Common::String FileIdentity(const ConnectionStringValue& connection) {
    return Common::FromUtf8(SqliteFileOf(connection).Key());
}

// The whole configuration file: readable, with cores that agree with each other, each of which
// may be opened for the use.
Common::String CheckConfiguration(const ConnectionStringValue& connection, StoreUse use) {
    const Common::String& file = connection.GetLocation();
    CollectingConfigReader reader;
    try {
        ReadCoresConfigs(reader, connection.GetText(), nullptr);
    } catch (const Common::Error& error) {
        return Common::FormatPlaceholders(u"Configuration '{0}' cannot be used: {1}", file,
                                          InnermostError(error).GetMessage());
    }
    if (reader.Configs.empty())
        return Common::FormatPlaceholders(u"Configuration '{0}' declares no core.", file);

    struct FileUser {
        size_t Core;
        bool OwnsWholeFile;
    };
    std::map<Common::String, FileUser> files;
    std::map<Common::String, size_t> classes;
    std::vector<std::pair<size_t, ConnectionStringValue>> tupleDatabases;
    std::vector<std::pair<size_t, SqliteFileIdentity>> sqliteFiles;
    size_t defaultCore = 0;
    for (size_t index = 0; index < reader.Configs.size(); ++index) {
        const CoreConfig& config = *reader.Configs[index];
        const Common::String number = Common::FromUtf8(std::to_string(index + 1));
        const ConnectionStringValue core(config.ConnectionString);
        const auto refuse = [&](const Common::String& reason) {
            return Common::FormatPlaceholders(u"Configuration '{0}', core {1} ('{2}'): {3}", file,
                                              number, core.GetHiddenLocation(), reason);
        };
        const auto otherCore = [](size_t other) {
            return Common::FromUtf8(std::to_string(other + 1));
        };
        if (!config.RoleText.empty() && config.Role == CoreRole::None)
            return refuse(Common::FormatPlaceholders(u"Role '{0}' is not a core role.",
                                                     config.RoleText));
        // A disabled core is never opened.
        if (config.Role == CoreRole::Disabled)
            continue;
        if (config.Role == CoreRole::Default) {
            if (defaultCore != 0)
                return refuse(Common::FormatPlaceholders(
                    u"Core {0} has the role 'default' already.", otherCore(defaultCore - 1)));
            defaultCore = index + 1;
        }
        for (const std::shared_ptr<ObjectIdentification>& identification : config.ClassIds) {
            const Common::String name = TrimmedClassName(identification->GetClassName());
            const auto [found, inserted] = classes.emplace(name, index);
            if (!inserted && found->second != index)
                return refuse(Common::FormatPlaceholders(u"Class '{0}' is declared by core {1} too.",
                                                         name, otherCore(found->second)));
        }
        // The text the configuration names the database with is read as a command line's: a
        // '#' in it cuts the name as it would there.
        const Common::String cut =
            IsSqliteFileProtocol(core.GetProtocol())
                ? CheckCutLocation(ConnectionStringValue(config.NamedLocation), true)
                : Common::String();
        const Common::String reason = !cut.empty() ? cut : CheckSingleStore(core, use);
        if (!reason.empty())
            return refuse(reason);
        // A tuple store's schema is the whole database's, as a file's is the whole file's.
        if (IsPostgreSqlConnectionString(core.GetProtocol()))
            tupleDatabases.emplace_back(index, core);
        if (!IsSqliteFileProtocol(core.GetProtocol()))
            continue;
        const SqliteFileIdentity identity = SqliteFileOf(core);
        for (const auto& [other, otherIdentity] : sqliteFiles) {
            if (const char* ending = JournalEndingOf(identity, otherIdentity))
                return refuse(Common::FormatPlaceholders(
                    u"Its database file is the '{0}' file of core {1}'s database, which SQLite "
                    u"writes and removes beside it.",
                    Common::FromUtf8(ending), otherCore(other)));
            if (const char* ending = JournalEndingOf(otherIdentity, identity))
                return refuse(Common::FormatPlaceholders(
                    u"The database file of core {0} is the '{1}' file of its database, which "
                    u"SQLite writes and removes beside it.",
                    otherCore(other), Common::FromUtf8(ending)));
        }
        sqliteFiles.emplace_back(index, identity);
        const bool ownsWholeFile = OwnsWholeFile(core.GetProtocol());
        const auto [found, inserted] = files.emplace(FileIdentity(core),
                                                     FileUser{index, ownsWholeFile});
        if (!inserted && (ownsWholeFile || found->second.OwnsWholeFile))
            return refuse(Common::FormatPlaceholders(u"Its database file is used by core {0} too.",
                                                     otherCore(found->second.Core)));
    }
    // Only the servers can tell which spellings name one database.
    if (const auto shared = FindSharedTupleDatabase(tupleDatabases))
        return Common::FormatPlaceholders(
            u"Configuration '{0}', core {1} ('{2}'): Its database is used by core {3} too.",
            std::vector<Common::String>{
                file, Common::FromUtf8(std::to_string(shared->first + 1)),
                ConnectionStringValue(reader.Configs[shared->first]->ConnectionString)
                    .GetLocation(),
                Common::FromUtf8(std::to_string(shared->second + 1))});
    return Common::String();
}

// The stores over SQLite files that the connection string opens (the checks of each end say why
// a configuration cannot be read).
std::vector<ConnectionStringValue> StoreFiles(const ConnectionStringValue& connection) {
    std::vector<ConnectionStringValue> files;
    for (ConnectionStringValue& store : StoreConnections(connection))
        if (IsSqliteFileProtocol(store.GetProtocol()))
            files.push_back(std::move(store));
    return files;
}

// A text without "://" is a bare path; one that begins with a protocol word and a colon
// ("sqlite-v2:/dir/t.db3") is a protocol with its separator mistyped, and one that begins with
// a protocol word and "//" ("sqlite-v2//dir/t.db3", no entry of the word's name there) one
// with its colon forgotten: either would otherwise be opened as a relative path under a
// directory named after the word.
Common::String CheckProtocolSeparator(const ConnectionStringValue& connection) {
    if (!connection.GetProtocol().empty() || !IsBareConnectionString(connection.GetText()))
        return Common::String();
    const Common::String& location = connection.GetLocation();
    const auto refuse = [&](const Common::String& word, const Common::String& rest) {
        return Common::FormatPlaceholders(
            u"Connection string '{0}' is not valid: the protocol word '{1}' must be followed by "
            u"'://' (as in '{1}://{2}').",
            connection.GetHiddenText(), word, rest);
    };
    const auto isWord = [](const Common::String& word) {
        return !word.empty() && (word == u"config" || IsKnownStoreProtocol(word));
    };
    const size_t slashes = location.find(u"//");
    if (slashes != Common::String::npos && isWord(location.substr(0, slashes))) {
        const Common::String word = location.substr(0, slashes);
        struct stat status {};
        if (::lstat(Common::ToUtf8(word).c_str(), &status) != 0)
            return refuse(word, location.substr(slashes + 2));
    }
    const size_t colon = location.find(u':');
    if (colon == 0 || colon == Common::String::npos)
        return Common::String();
    const Common::String word = location.substr(0, colon);
    if (!isWord(word))
        return Common::String();
    return refuse(word, location.substr(colon + 1));
}

// The first bytes of every SQLite database file.
constexpr char SqliteFileHeader[] = "SQLite format 3";

// A bare path that begins with "config" is read as a configuration file; when it names an SQLite
// database instead, the line says how to name the file so that it is opened as one.
Common::String CheckFileNamedLikeConfiguration(const ConnectionStringValue& connection) {
    if (!connection.GetProtocol().empty())
        return Common::String();
    const int descriptor =
        ::open(connection.GetLocationPath().c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return Common::String();
    char header[sizeof SqliteFileHeader] = {};
    const ssize_t length = ::read(descriptor, header, sizeof header);
    ::close(descriptor);
    if (length != static_cast<ssize_t>(sizeof header) ||
        std::memcmp(header, SqliteFileHeader, sizeof header) != 0)
        return Common::String();
    const Common::String& location = connection.GetLocation();
    return Common::FormatPlaceholders(
        u"'{0}' is an SQLite database, but a name that begins with 'config' is read as a "
        u"configuration file: name it './{0}', or with its protocol (as in 'sqlite-v2://{0}').",
        location);
}

}  // namespace

Common::String CheckSourceAndTarget(const ConnectionStringValue& source,
                                    const ConnectionStringValue& target) {
    const std::vector<ConnectionStringValue> targetFiles = StoreFiles(target);
    for (const ConnectionStringValue& sourceFile : StoreFiles(source)) {
        const SqliteFileIdentity sourceIdentity = SqliteFileOf(sourceFile);
        for (const ConnectionStringValue& targetFile : targetFiles) {
            const SqliteFileIdentity targetIdentity = SqliteFileOf(targetFile);
            if (sourceIdentity.Exists && targetIdentity.Exists &&
                targetIdentity.Device == sourceIdentity.Device &&
                targetIdentity.Inode == sourceIdentity.Inode)
                return Common::FormatPlaceholders(
                    u"Source '{0}' and target '{1}' are the same file: a copy into its own source "
                    u"would rewrite it.",
                    sourceFile.GetLocation(), targetFile.GetLocation());
            const auto journal = [&](const char* ending, const Common::String& file,
                                     const Common::String& database) {
                return Common::FormatPlaceholders(
                    u"Source '{0}' and target '{1}' cannot be copied between: '{2}' is the '{3}' "
                    u"file of database '{4}', which SQLite writes and removes beside it.",
                    std::vector<Common::String>{sourceFile.GetLocation(), targetFile.GetLocation(),
                                                file, Common::FromUtf8(ending), database});
            };
            if (const char* ending = JournalEndingOf(targetIdentity, sourceIdentity))
                return journal(ending, targetFile.GetLocation(), sourceFile.GetLocation());
            if (const char* ending = JournalEndingOf(sourceIdentity, targetIdentity))
                return journal(ending, sourceFile.GetLocation(), targetFile.GetLocation());
        }
    }
    return CheckSameDatabase(source, target);
}

Common::String CheckPackagePath(const Common::String& path) {
    if (path.find(u"://") != Common::String::npos)
        return Common::FormatPlaceholders(
            u"Package path '{0}' is a connection string: an export writes its package to the "
            u"file a path names.",
            path);
    const std::string utf8 = Common::ToUtf8(path);
    const Data::Sqlite::FileName name = Data::Sqlite::ResolveFileName(utf8);
    if (name.Kind == Data::Sqlite::FileNameKind::Memory)
        return Common::FormatPlaceholders(
            u"Package '{0}' keeps nothing after the run (SQLite keeps '{0}' in memory): an "
            u"export needs a package file that keeps what is written.",
            path);
    if (name.Kind == Data::Sqlite::FileNameKind::Temporary)
        return u"The package path is empty: an export needs a package file that keeps what is "
               u"written.";
    if (utf8.rfind("file:", 0) == 0)
        return Common::FormatPlaceholders(
            u"Package path '{0}' is an SQLite URI name: name the package file by its path.", path);
    if (utf8.back() == '/')
        return Common::FormatPlaceholders(
            u"Package path '{0}' names a directory: an export writes its package to a file.",
            path);
    return Common::String();
}

Common::String DescribeDamagedDatabase(const Common::Error& error,
                                       const ConnectionStringValue& connection) {
    const uint32_t code = Data::SqlitePrimaryCodeOf(error);
    if (code != SqliteNotADatabase && code != SqliteCorrupt)
        return Common::String();
    // A configuration's cores are files of their own: the line names the one SQLite read.
    const Common::Error innermost = InnermostError(error);
    Common::String location = Data::SqliteDatabaseOf(innermost);
    if (location.empty())
        location = connection.GetHiddenLocation();
    if (code == SqliteNotADatabase)
        return Common::FormatPlaceholders(u"Database '{0}' is not an SQLite database.", location);
    Common::String reason = innermost.GetMessage();
    while (!reason.empty() && (reason.back() == u'.' || reason.back() == u' '))
        reason.pop_back();
    return Common::FormatPlaceholders(u"Database '{0}' cannot be read: {1}.", location, reason);
}

Common::String DescribeDatabaseInUse(const Common::Error& error,
                                     const ConnectionStringValue& connection) {
    const uint32_t code = Data::SqlitePrimaryCodeOf(error);
    if (code != SqliteBusy && code != SqliteLocked)
        return Common::String();
    // A configuration's cores are files of their own: the line names the one found locked.
    const Common::Error innermost = InnermostError(error);
    const Common::String file = Data::SqliteDatabaseOf(innermost);
    return Common::FormatPlaceholders(
        u"Database '{0}' is in use: another program holds it locked. Stop that program and run "
        u"again.",
        connection.IsConfiguration() && !file.empty() ? file : connection.GetHiddenText());
}

Common::String CheckStoreConnectionString(const ConnectionStringValue& connection, StoreUse use) {
    // An empty argument (an unset shell variable) would open a temporary SQLite database.
    if (use == StoreUse::Target && connection.GetText().empty())
        return u"The target is empty: a copy needs a target that keeps what is written (a "
               u"database file, a PostgreSQL database or a configuration).";
    const Common::String syntax = CheckProtocolSeparator(connection);
    if (!syntax.empty())
        return syntax;
    if (connection.IsConfiguration()) {
        const Common::String named = CheckFileNamedLikeConfiguration(connection);
        if (!named.empty())
            return named;
        const Common::String reason = CheckConfiguration(connection, use);
        return !reason.empty() || use != StoreUse::Target ? reason
                                                          : CheckTargetOwnership(connection);
    }
    const Common::String reason = CheckSingleStore(connection, use, true);
    return !reason.empty() || use != StoreUse::Target ? reason : CheckTargetOwnership(connection);
}

}  // namespace Dml::Migration
