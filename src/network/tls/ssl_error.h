#pragma once
// Certificate locations (Network::Uri) and OpenSSL's per-thread error queue turned into
// Common::Error values. A location is a "file" path, plain ("/etc/certs/a.pem", "c:\x.pem") or
// written with a scheme ("file:///etc/certs/a.pem#<thumbprint>").
#include "common/error.h"
#include "common/string.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Network {

// Module-3 codes of the TLS area.
enum : uint32_t {
    SslGeneralError = 0x30002,
    NoCertificateLocation = 0x303E9,
    FileBioError = 0x303EB,
    NoPrivateKey = 0x303F0,
    CertificatePolicyError = 0x303F3,
    CertificateEncodingError = 0x303F5,
    CertificateCopyError = 0x303F6,
    KeyTypeError = 0x303FC,
    PrivateKeyEncodingError = 0x303FD,
    BadLocation = 0x30406,
    VerifyResultTrace = 0x30408,
    OpenSslError = 0x30411,
    SslConnectionError = 0x30412,
    OwnCertificateError = 0x3041B,
    OwnPrivateKeyError = 0x3041C,
    PrivateKeyMismatch = 0x3041D,
};

class Uri {
public:
    virtual const Common::String& GetScheme() const = 0;
    virtual const Common::String& GetHost() const = 0;
    virtual const Common::String& GetPath() const = 0;
    virtual const Common::String& GetQuery() const = 0;
    virtual const Common::String& GetFragment() const = 0;
    virtual Common::String GetText() const = 0;
    // Drops the fragment and cuts the text before its first "#".
    virtual void RemoveFragment() = 0;
    virtual std::unique_ptr<Uri> Clone() const = 0;
    virtual ~Uri() = default;
};

// Parses a location; a scheme not followed by "//" throws 0x30406 with the text as message.
std::unique_ptr<Uri> CreateUri(const char16_t* text);

// The error with OpenSSL's queued errors (oldest first) as its cause chain, each a 0x30411 record
// with SSLErrorCode, ErrorString, File, Line and Data; the queue is left empty.
Common::Error RaiseSslError(const Common::Error& error);

// Success when the queue is empty; else a 0x30411 error whose message is text + ": \n" and one
// line per queued error. The queue is left empty.
Common::Error GetSslErrors(const std::string& text);

// Each byte of the text as one UTF-16 unit (OpenSSL's texts are ASCII).
Common::String WidenBytes(const char* text, size_t length);

// A module-3 error with a narrow message (widened byte by byte) and no parameters.
Common::Error MakeNarrowError(uint32_t code, const char* message, Common::LineTag tag);

}  // namespace Network
