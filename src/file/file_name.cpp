#include "file/file_name.h"

#include "common/mutex.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Escapes of undecodable bytes: U+F800 + byte for the bytes 0x80..0xFF.
constexpr char16_t EscapeFirst = 0xF880;
constexpr char16_t EscapeLast = 0xF8FF;
bool IsEscape(char16_t unit) { return unit >= EscapeFirst && unit <= EscapeLast; }

// The converter is created on first use and kept for the life of the process; every use of it
// happens under the lock, because an ICU converter keeps conversion state. The pointer is also
// read without the lock by the fast path of Text16ToFileName, hence atomic.
Mutex ConverterLock;

std::atomic<UConverter*> Converter{nullptr};

// Bytes to text: every byte of a sequence the code page cannot decode becomes one unit, U+F800 +
// byte for bytes from 0x80 (bytes below 0x80 keep their value).
void FileNameToUnicodeCallback(const void*, UConverterToUnicodeArgs* args, const char* codeUnits,
                               int32_t length, UConverterCallbackReason reason, UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR)
        return;
    *err = U_ZERO_ERROR;
    for (int32_t i = 0; i < length && U_SUCCESS(*err); ++i) {
        auto byte = static_cast<unsigned char>(codeUnits[i]);
        UChar unit = byte >= 0x80 ? static_cast<UChar>(0xF800 + byte) : static_cast<UChar>(byte);
        ucnv_cbToUWriteUChars(args, &unit, 1, 0, err);
    }
}

// Text to bytes: an escape that the code page cannot represent turns back into its byte; any
// other character the code page lacks (or an unpaired surrogate) fails the conversion.
void FileNameFromUnicodeCallback(const void*, UConverterFromUnicodeArgs* args, const UChar*,
                                 int32_t, UChar32 codePoint, UConverterCallbackReason reason,
                                 UErrorCode* err) {
    if (reason != UCNV_UNASSIGNED || codePoint < EscapeFirst || codePoint > EscapeLast)
        return;
    *err = U_ZERO_ERROR;
    char byte = static_cast<char>(codePoint & 0xFF);
    ucnv_cbFromUWriteBytes(args, &byte, 1, 0, err);
}

// The process cannot convert any name without its converter, so failing here is fatal.
UConverter* OpenFileNameConverter() {
    UErrorCode status = U_ZERO_ERROR;
    UConverter* converter = ucnv_open(nullptr, &status);
    ucnv_setToUCallBack(converter, FileNameToUnicodeCallback, nullptr, nullptr, nullptr, &status);
    ucnv_setFromUCallBack(converter, FileNameFromUnicodeCallback, nullptr, nullptr, nullptr,
                          &status);
    if (U_FAILURE(status))
        std::abort();
    return converter;
}

// Called with the lock held.
UConverter* GetConverter() {
    UConverter* converter = Converter.load(std::memory_order_relaxed);
    if (!converter) {
        converter = OpenFileNameConverter();
        Converter.store(converter, std::memory_order_release);
    }
    return converter;
}

bool ConvertTextRun(UConverter* converter, const char16_t* units, size_t count,
                    std::string& out) {
    icu::UnicodeString text(false, units, static_cast<int32_t>(count));
    UErrorCode status = U_ZERO_ERROR;
    int32_t size = text.extract(nullptr, 0, converter, status);
    if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING)
        return false;
    std::unique_ptr<char[]> bytes(new char[static_cast<size_t>(size) + 1]);
    status = U_ZERO_ERROR;
    text.extract(bytes.get(), size + 1, converter, status);
    if (U_FAILURE(status))
        return false;
    out.append(bytes.get(), strnlen(bytes.get(), static_cast<size_t>(size)));
    return true;
}

void AppendDecoded(UConverter* converter, const char* bytes, size_t count, Common::String& out,
                   bool& failed) {
    if (count == 0 || failed)
        return;
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString text(bytes, static_cast<int32_t>(count), converter, status);
    if (U_FAILURE(status)) {
        failed = true;
        return;
    }
    out.append(reinterpret_cast<const char16_t*>(text.getBuffer()),
               static_cast<size_t>(text.length()));
}

// Under UTF-8 the escape characters themselves are encodable: EF A2 80 .. EF A3 BF are
// U+F880 .. U+F8FF. Decoding such a name as those characters would turn it into different
// bytes on the way back, so these three-byte sequences are carried as three escapes instead.
bool IsEncodedEscape(const unsigned char* p) {
    return p[0] == 0xEF && (p[1] == 0xA2 || p[1] == 0xA3) && p[2] >= 0x80 && p[2] <= 0xBF;
}

}  // namespace

Common::String FileNameToText16(const char* name) {
    if (!name)
        return {};
    MutexLock guard(ConverterLock);
    UConverter* converter = GetConverter();
    const size_t length = std::strlen(name);
    Common::String out;
    bool failed = false;
    if (ucnv_getType(converter) != UCNV_UTF8) {
        AppendDecoded(converter, name, length, out, failed);
        return failed ? Common::String() : out;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    size_t runStart = 0;
    for (size_t i = 0; i + 2 < length;) {
        if (!IsEncodedEscape(bytes + i)) {
            ++i;
            continue;
        }
        AppendDecoded(converter, name + runStart, i - runStart, out, failed);
        for (size_t k = 0; k < 3; ++k)
            out.push_back(static_cast<char16_t>(0xF800 + bytes[i + k]));
        i += 3;
        runStart = i;
    }
    AppendDecoded(converter, name + runStart, length - runStart, out, failed);
    return failed ? Common::String() : out;
}

std::string Text16ToFileName(const char16_t* text) {
    if (!text)
        return {};
    // Until the converter exists, names of ASCII characters and escapes need no converter (the
    // code pages this runs under are ASCII-compatible).
    if (!Converter.load(std::memory_order_acquire)) {
        std::string out;
        const char16_t* p = text;
        for (; *p; ++p) {
            if (*p >= 0x80 && !IsEscape(*p))
                break;
            out.push_back(static_cast<char>(*p & 0xFF));
        }
        if (*p == 0)
            return out;
    }
    MutexLock guard(ConverterLock);
    UConverter* converter = GetConverter();
    std::string out;
    const char16_t* run = text;
    for (const char16_t* p = text;; ++p) {
        if (*p != 0 && !IsEscape(*p))
            continue;
        if (p > run && !ConvertTextRun(converter, run, static_cast<size_t>(p - run), out))
            return {};
        if (*p == 0)
            break;
        out.push_back(static_cast<char>(*p & 0xFF));
        run = p + 1;
    }
    return out;
}
