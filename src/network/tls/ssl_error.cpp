/*
 * Splits certificate locations into their parts and turns OpenSSL's per-thread error queue into
 * Common::Error values. A location is parsed once, in the constructor of UriImpl, and the getters
 * hand out the stored pieces. RaiseSslError and GetSslErrors both pop the queue until it is empty,
 * so they must run on the thread whose OpenSSL call failed, and a second call right after finds
 * nothing to report. OpenSSL's narrow texts are widened byte by byte on the way.
 */
#include "network/tls/ssl_error.h"

#include "common/error_params.h"
#include "common/trace.h"

#include <openssl/err.h>

#include <cstring>

namespace Network {
namespace {

// A null text gives an empty string. RaiseSslError relies on this, since ERR_reason_error_string
// returns null for a code it has no reason text for.
Common::String Widen(const char* text) { return WidenBytes(text, text ? std::strlen(text) : 0); }

class UriImpl : public Uri {
public:
    explicit UriImpl(const char16_t* text) : Text(text ? text : u"") {
        const size_t colon = Text.find(u':');
        // A colon at index 1 is a drive letter, so "c:\x.pem" is a plain path and not scheme "c".
        // A plain path is kept whole: a "?" or "#" in it stays in Path, and Query and Fragment are
        // empty.
        if (colon == Common::String::npos || colon == 1) {
            Scheme = u"file";
            Path = Text;
            return;
        }
        Scheme = Text.substr(0, colon);
        if (Text.compare(colon + 1, 2, u"//") != 0)
            throw Common::Error(BadLocation, Text, COMMON_LINE_TAG);
        const size_t authorityStart = colon + 3;
        const size_t slash = Text.find(u'/', authorityStart);
        if (slash == Common::String::npos) {
            Host = Text.substr(authorityStart);
            return;
        }
        Host = Text.substr(authorityStart, slash - authorityStart);
        const size_t pathStart = slash + 1;
        const size_t question = Text.find(u'?', pathStart);
        size_t hash;
        if (question != Common::String::npos) {
            Path = Text.substr(pathStart, question - pathStart);
            hash = Text.find(u'#', question + 1);
            Query = Text.substr(question + 1, hash == Common::String::npos
                                                  ? Common::String::npos
                                                  : hash - question - 1);
        } else {
            hash = Text.find(u'#', pathStart);
            Path = Text.substr(pathStart, hash == Common::String::npos ? Common::String::npos
                                                                       : hash - pathStart);
        }
        if (hash != Common::String::npos)
            Fragment = Text.substr(hash + 1);
    }
    UriImpl(const UriImpl&) = default;

    const Common::String& GetScheme() const override { return Scheme; }
    const Common::String& GetHost() const override { return Host; }
    const Common::String& GetPath() const override { return Path; }
    const Common::String& GetQuery() const override { return Query; }
    const Common::String& GetFragment() const override { return Fragment; }
    Common::String GetText() const override { return Text; }
    void RemoveFragment() override {
        // Keeps a plain path intact: its "#" belongs to the file name and was never split off as a
        // fragment.
        if (Fragment.empty())
            return;
        Fragment.clear();
        const size_t hash = Text.find(u'#');
        if (hash != Common::String::npos)
            Text.resize(hash);
    }
    std::unique_ptr<Uri> Clone() const override { return std::make_unique<UriImpl>(*this); }

private:
    Common::String Text, Scheme, Host, Path, Query, Fragment;
};

}  // namespace

Common::String WidenBytes(const char* text, size_t length) {
    Common::String out;
    out.reserve(length);
    // The cast stops sign extension: byte 0xE9 becomes 0x00E9, where a signed char would give
    // 0xFFE9.
    for (size_t i = 0; i < length; ++i)
        out.push_back(static_cast<unsigned char>(text[i]));
    return out;
}

std::unique_ptr<Uri> CreateUri(const char16_t* text) { return std::make_unique<UriImpl>(text); }

Common::Error MakeNarrowError(uint32_t code, const char* message, Common::LineTag tag) {
    return Common::Error(code, Widen(message), tag);
}

Common::Error RaiseSslError(const Common::Error& error) {
    std::vector<Common::Error> queued;
    const char* file = nullptr;
    int line = 0;
    const char* data = nullptr;
    int flags = 0;
    // Each call pops the oldest error. OpenSSL owns file and data, so their texts go into the
    // record before the next call.
    while (const unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        const char* reason = ERR_reason_error_string(code);
        queued.push_back(Common::MakeParameterError(
            OpenSslError, Widen(reason), COMMON_LINE_TAG,
            {Common::NumberParameter("SSLErrorCode", code),
             Common::TextParameter("ErrorString", text),
             Common::TextParameter("File", file ? file : ""),
             Common::NumberParameter("Line", static_cast<uint64_t>(static_cast<int64_t>(line))),
             Common::TextParameter("Data",
                                   (flags & ERR_TXT_STRING) && data ? data : "")}));
    }
    // Newest last: link from the newest up so each record is the cause of the one before it.
    Common::Error chain;
    // With A queued before B, B is visited first and becomes the cause of A, so the result reads
    // error, A, B.
    for (auto it = queued.rbegin(); it != queued.rend(); ++it) {
        if (!chain.IsSuccess())
            it->SetSubError(chain);
        chain = *it;
    }
    Common::Error result(error);
    result.SetSubError(chain);  // replaces any earlier causes
    Common::TraceError(1, result);
    return result;
}

Common::Error GetSslErrors(const std::string& text) {
    unsigned long code = ERR_get_error();
    if (code == 0)
        return Common::Error();
    std::string message = text + ": \n";
    // The first code is already popped by the test for an empty queue, so the loop formats it
    // before fetching the next.
    for (; code != 0; code = ERR_get_error()) {
        char line[120];
        ERR_error_string_n(code, line, sizeof(line));
        message += line;
        message += "\n";
    }
    return MakeNarrowError(OpenSslError, message.c_str(), COMMON_LINE_TAG);
}

}  // namespace Network
