#pragma once
// The name of an SQLite database as SQLite reads it: a plain path, or one of SQLite's own names
// (":memory:", the empty name of a temporary database, and "file:" URI names, which this
// build's SQLite reads as URIs). Data::Sqlite::ResolveFileName turns a name into the absolute
// path of the file SQLite opens for it, or says why no file is opened; every open through the
// facade opens that path, so that the checks, holds and open of one store agree on its file.
// A pure function of the name and the working directory; callable from any thread.
#include <string>

namespace Data::Sqlite {

enum class FileNameKind {
    File,       // a file on disk: Path is its absolute path
    Memory,     // an in-memory database (":memory:", "file::memory:", "mode=memory")
    Temporary,  // the empty name: a temporary database, deleted when it is closed
    Unusable,   // a URI name this tool does not open (parameters, a host): Reason says why
};

struct FileName {
    FileNameKind Kind = FileNameKind::File;
    // File: the absolute path (or "./" and the relative one where the working directory cannot
    // be read): never read as a URI or a special name.
    std::string Path;
    // Unusable: why, as the end of a sentence ("its URI parameters ('mode=ro') are not taken").
    std::string Reason;
};

FileName ResolveFileName(const std::string& name);

}  // namespace Data::Sqlite
