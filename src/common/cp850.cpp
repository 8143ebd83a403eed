#include "common/cp850.h"

#include "common/mutex.h"

#include <unicode/ucnv.h>

#include <cstring>

namespace Common {
namespace {

// The converter and its lock live for the whole process; the converter is opened on first use
// and closed when the process exits.
class Cp850Converter {
public:
    constexpr Cp850Converter() = default;
    ~Cp850Converter() {
        MutexLock guard(lock_);
        if (converter_)
            ucnv_close(converter_);
        converter_ = nullptr;  // a late caller during exit fails instead of using a closed one
    }

    bool Decode(String& out, const char* bytes, int32_t length) {
        MutexLock guard(lock_);
        if (!opened_) {
            UErrorCode status = U_ZERO_ERROR;
            converter_ = ucnv_open("windows-850", &status);
            if (U_FAILURE(status))
                converter_ = nullptr;
            opened_ = true;
        }
        if (!converter_) {
            // Without the converter nothing can be decoded; fail instead of guessing.
            out.clear();
            return false;
        }
        // Every byte of the code page decodes to one BMP character; the text is not
        // NUL-terminated by ICU (a warning, not a failure).
        String text(static_cast<size_t>(length), u'\0');
        UErrorCode status = U_ZERO_ERROR;
        const int32_t written =
            ucnv_toUChars(converter_, reinterpret_cast<UChar*>(text.data()), length, bytes,
                          length, &status);
        if (U_FAILURE(status) || written < 0 || written > length) {
            out.clear();
            return false;
        }
        text.resize(static_cast<size_t>(written));
        out = std::move(text);
        return true;
    }

private:
    Mutex lock_;  // the ICU converter keeps state between calls
    UConverter* converter_ = nullptr;
    bool opened_ = false;
};

constinit Cp850Converter g_converter;

}  // namespace

bool Cp850ToText16(String& out, const char* bytes, size_t length) {
    const size_t end = bytes ? strnlen(bytes, length) : 0;
    if (end == 0) {
        out.clear();
        return true;
    }
    if (end > static_cast<size_t>(INT32_MAX - 1)) {
        out.clear();
        return false;
    }
    return g_converter.Decode(out, bytes, static_cast<int32_t>(end));
}

}  // namespace Common
