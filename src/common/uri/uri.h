#pragma once
// Common::Uri is a parsed URI: scheme, user name, host, port, path, query and fragment, made
// from a URI text with a scheme, an SMB or NFS location, or a local path in POSIX or Windows
// form (local paths become "file:" URIs). The scheme or path may be replaced and the text
// composed again; a changed value is validated by parsing the composed text once more.
// A value must not be changed by one thread while another reads or composes it; different
// values are independent. Failures are thrown Common::Error values of module 0x0026.
#include "common/mutex.h"
#include "common/string.h"

#include <cstdint>
#include <memory>

class URIParser;

namespace Common {

class Uri;
std::unique_ptr<URIParser> ParseUri(Uri& owner, const String& text);

class Uri {
public:
    // Parses the text; an error of the parse propagates and no value is made.
    explicit Uri(const String& text);
    ~Uri();
    Uri(const Uri&) = delete;
    Uri& operator=(const Uri&) = delete;

    // Replace the component verbatim (no validation, no encoding) and mark the value changed.
    void SetScheme(const String& scheme);
    void SetPath(const String& path);

    // The composed, percent-encoded text. When the value was changed, the text is parsed once
    // more first; its error propagates and the value stays marked as changed.
    String ToString();

    const String& GetScheme() const { return Scheme; }      // lower case
    const String& GetUserInfo() const { return UserInfo; }  // the user name, decoded
    const String& GetHost() const { return Host; }
    int32_t GetPort() const { return Port; }  // -1: none
    String GetPath() const { return Path; }   // decoded, separators as written
    const String& GetQuery() const { return Query; }
    const String& GetFragment() const { return Fragment; }

private:
    friend std::unique_ptr<URIParser> ParseUri(Uri& owner, const String& text);

    // Held while a text is scanned for this value.
    Mutex ParseLock;
    String Scheme;
    String UserInfo;
    String Host;
    int32_t Port = -1;
    String Path;
    String Query;
    String Fragment;
    bool Modified = false;
};

// Composes a URI text from its components: the scheme unencoded, then "//", the user name
// and "@", the host and ":" with the port (unless -1) when there is a host, then the path,
// "?" query and "#" fragment, each percent-encoded. An empty scheme gives an empty text. A path
// that starts with two separators without a host raises 0x260004, since it would read back as
// an authority.
String UnparseUri(const String& scheme, const String& userInfo, const String& host, int32_t port,
                  const String& path, const String& query, const String& fragment);

}  // namespace Common
