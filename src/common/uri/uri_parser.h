#pragma once
// URIParser: the character scanner that splits one URI, given as UTF-8 bytes, into scheme, user
// name, host, port, path, query and fragment. It runs on the ANTLR 2 runtime (CharScanner with
// its trial parses, bit sets and recognition exceptions) and follows RFC 3986 with local
// additions: "\" separates segments like "/", the space and "|" are ordinary characters, bytes
// from 0x80 up count as letters, a scheme has at least two characters and may hold "_", and the
// only bracketed host is "[]". One scanner serves one parse on one thread; the results are
// percent-decoded UTF-16 texts.
#include "common/string.h"

#include <antlr/CharScanner.hpp>

#include <cstdint>
#include <istream>
#include <string>

// The token type numbers; each rule's token has its rule's number, 1 is the end of input.
class URIParserTokenTypes {
public:
    enum {
        EOF_ = 1, URI = 4, LETTER = 5, UCS_CHAR = 6, ALPHA = 7, AMPERSAND = 8, EQUALS = 9,
        ASTERISK = 10, AT = 11, RBRACKET = 12, LBRACKET = 13, COLON = 14, COMMA = 15,
        TWO_DIGITS = 16, THREE_DIGITS = 17, DIGIT = 18, DOLLAR = 19, DOT = 20, EXCLAMATION = 21,
        FRAGMENT = 22, HEXDIG = 23, IP_LITERAL = 24, MINUS = 25, HASH = 26, RPAREN = 27,
        LPAREN = 28, PATH_ABEMPTY = 29, PATH_ABSOLUTE = 30, PATH_EMPTY = 31, PATH_ROOTLESS = 32,
        PCHAR = 33, PERCENT = 34, PLUS = 35, PORT = 36, QUERY = 37, QUESTION = 38,
        REG_NAME = 39, SEGMENT = 40, SEGMENT_NZ = 41, SEMICOLON = 42, APOSTROPHE = 43,
        SLASH = 44, BACKSLASH = 45, PATH_SEPARATOR = 46, PIPE = 47, SPACE = 48, SUB_DELIMS = 49,
        TILDE = 50, UNDERSCORE = 51, UNRESERVED = 52, USER_NAME = 53, PASSWORD = 54,
        AUTHORITY = 55, USERINFO = 56, HOST_PORT = 57, PCT_ENCODED = 58, HIER_PART = 59,
        SCHEME = 60, IPV4_ADDRESS = 61, DEC_OCTET = 62, HOST = 63
    };
};

class URIParser : public antlr::CharScanner, public URIParserTokenTypes {
public:
    // Reads the stream byte by byte; the stream must outlive the scanner.
    explicit URIParser(std::istream& in);
    ~URIParser() override;

    // Token-stream interface: one URI token, then the end token.
    antlr::RefToken nextToken() override;
    bool getCaseSensitiveLiterals() const override { return true; }

    // Empty texts and port -1: the values of components the text does not have.
    void ResetResults();
    // The start rule. Recognition errors leave as antlr exceptions; an action raises
    // Common::Error 0x260003 when a decoded component is not UTF-8, and 0x260002 for a port
    // above 65535.
    void mURI(bool createToken);

    // The results, valid after mURI returned.
    Common::String Scheme;    // lower case
    Common::String UserInfo;  // the user name; a password is not kept
    Common::String Host;      // ASCII letters written directly are lower-cased
    int32_t Port = -1;        // -1: none
    Common::String Path;
    Common::String Query;
    Common::String Fragment;

private:
    bool Acting() const;
    template <typename Rules>
    bool Trial(Rules&& rules);
    [[noreturn]] void NoViableAlt();

    void mSCHEME();
    void mHIER_PART();
    void mAUTHORITY();
    void mUSERINFO();
    void mUSER_NAME();
    void mPASSWORD();
    void mHOST_PORT();
    void mHOST();
    void mPORT();
    void mIP_LITERAL();
    void mIPV4_ADDRESS();
    std::string mDEC_OCTET();
    void mDIGITS(int count);
    void mREG_NAME();
    void mPATH_ABEMPTY();
    void mPATH_ABSOLUTE();
    void mPATH_ROOTLESS();
    void mSEGMENT();
    void mSEGMENT_NZ();
    void mPCHAR();
    void mQUERY_OR_FRAGMENT();
    void mPCT_ENCODED();
    void mUNRESERVED();
    void mSUB_DELIMS();
    void mHEXDIG();
    void mPATH_SEPARATOR();
    void mLETTER();
    void mALPHA();
    void mDIGIT();
};
