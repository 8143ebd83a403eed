#include "db/sqlite/sqlite_file_name.h"

#include <unistd.h>

#include <climits>

namespace Data::Sqlite {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The text with its "%HH" escapes decoded, as SQLite decodes a URI's path and parameters; a "%"
// without two hexadecimal digits stays as written.
std::string PercentDecoded(const std::string& text) {
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            decoded += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The path made absolute against the working directory, the directory SQLite opens a relative
// name in.
std::string Absolute(const std::string& path) {
    if (path.front() == '/')
        return path;
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return "./" + path;
    const std::string directory(buffer);
    return directory == "/" ? "/" + path : directory + "/" + path;
}

FileName Unusable(std::string reason) {
    FileName name;
    name.Kind = FileNameKind::Unusable;
    name.Reason = std::move(reason);
    return name;
}

FileName OfKind(FileNameKind kind) {
    FileName name;
    name.Kind = kind;
    return name;
}

// A "file:" name: "file:" [ "//" authority ] path [ "?" parameters ] [ "#" fragment ].
FileName ResolveUri(const std::string& uri) {
    std::string rest = uri.substr(5);
    if (rest.rfind("//", 0) == 0) {
        const size_t slash = rest.find('/', 2);
        const std::string authority = rest.substr(2, slash == std::string::npos ? std::string::npos
                                                                                : slash - 2);
        if (!authority.empty() && authority != "localhost")
            return Unusable("its URI names the host '" + authority +
                            "', and SQLite opens local files only");
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find('#'));
    const size_t question = rest.find('?');
    const std::string path = PercentDecoded(rest.substr(0, question));
    const std::string query = question == std::string::npos ? std::string()
                                                            : rest.substr(question + 1);
    std::string parameters;
    bool memory = false;
    for (size_t start = 0; start < query.size();) {
        size_t end = query.find('&', start);
        if (end == std::string::npos)
            end = query.size();
        const std::string pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        const std::string key = PercentDecoded(pair.substr(0, equals));
        const std::string value =
            equals == std::string::npos ? std::string() : PercentDecoded(pair.substr(equals + 1));
        if (key == "mode" && value == "memory")
            memory = true;
        parameters += (parameters.empty() ? "" : "&") + pair;
    }
    if (memory || path == ":memory:")
        return OfKind(FileNameKind::Memory);
    if (path.empty())
        return OfKind(FileNameKind::Temporary);
    // Each parameter changes how the file is opened (read-only, shared cache, another file
    // system layer, no locks): the store opens the file itself, as its path names it.
    if (!parameters.empty())
        return Unusable("its URI parameters ('" + parameters +
                        "') are not taken; name the file by its path");
    FileName name;
    name.Path = Absolute(path);
    return name;
}

}  // namespace

FileName ResolveFileName(const std::string& name) {
    if (name.empty())
        return OfKind(FileNameKind::Temporary);
    if (name == ":memory:")
        return OfKind(FileNameKind::Memory);
    if (name.rfind("file:", 0) == 0)
        return ResolveUri(name);
    FileName file;
    file.Path = Absolute(name);
    return file;
}

}  // namespace Data::Sqlite
