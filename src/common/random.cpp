#include "common/random.h"

#include "common/assertion.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

namespace Common {
namespace {

// One random device: opened at most once, by the first request that needs it, and closed when
// the record is destroyed (at process exit for the two process-wide records).
class RandomDevice {
public:
    explicit RandomDevice(const char* path) : Path(path) {}
    ~RandomDevice() {
        if (Descriptor >= 0)
            close(Descriptor);
    }
    RandomDevice(const RandomDevice&) = delete;
    RandomDevice& operator=(const RandomDevice&) = delete;

    // The descriptor, or -1 when the device could not be opened (not retried).
    int Get() {
        std::call_once(Opened, [this] { Descriptor = open(Path, O_RDONLY | O_CLOEXEC); });
        return Descriptor;
    }

private:
    const char* Path;
    std::once_flag Opened;
    int Descriptor = -1;
};

RandomDevice& Device(bool strong) {
    static RandomDevice urandom("/dev/urandom");
    static RandomDevice random("/dev/random");
    return strong ? random : urandom;
}

// The last resort for ordinary requests when the kernel gives nothing. Seeded once with the time,
// the process id and an address (which differs between runs under address randomisation), and
// locked, so that concurrent callers neither race on its state nor receive the same bytes.
std::mutex g_fallbackLock;

std::mt19937_64 MakeFallbackGenerator() {
    const auto now =
        static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    const auto address = reinterpret_cast<uintptr_t>(&g_fallbackLock);
    std::seed_seq seed{static_cast<uint32_t>(now), static_cast<uint32_t>(now >> 32),
                       static_cast<uint32_t>(getpid()), static_cast<uint32_t>(address),
                       static_cast<uint32_t>(static_cast<uint64_t>(address) >> 32)};
    return std::mt19937_64(seed);
}

void FillFromFallback(uint8_t* bytes, uint32_t count) {
    std::lock_guard<std::mutex> guard(g_fallbackLock);
    static std::mt19937_64 generator = MakeFallbackGenerator();
    for (uint32_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(generator());
}

// Reads the missing bytes from the device, then falls back for ordinary requests.
bool FillFromDevice(RandomDevice& device, uint8_t* bytes, uint32_t length, bool strong) {
    uint32_t filled = 0;
    const int fd = device.Get();
    if (fd < 0) {
        COMMON_ASSERT(!"Can't open random device");
    } else {
        while (filled < length) {
            const ssize_t n = read(fd, bytes + filled, length - filled);
            if (n > 0) {
                filled += static_cast<uint32_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                COMMON_ASSERT(!"Can't read from random device");
                break;
            }
        }
        if (filled == length)
            return true;
    }
    if (strong)
        return false;
    FillFromFallback(bytes + filled, length - filled);
    return true;
}

}  // namespace

bool GetRandomBytes(void* buffer, uint32_t length, bool strong) {
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t filled = 0;
    // getrandom blocks only until the kernel's pool is first initialised, which is what a strong
    // request wants, and needs no descriptor.
    while (filled < length) {
        const ssize_t n = getrandom(bytes + filled, length - filled, 0);
        if (n > 0)
            filled += static_cast<uint32_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    if (filled == length)
        return true;
    return FillFromDevice(Device(strong), bytes + filled, length - filled, strong);
}

namespace Detail {
bool GetRandomBytesFromDevice(const char* devicePath, void* buffer, uint32_t length,
                              bool strong) {
    RandomDevice device(devicePath);
    return FillFromDevice(device, static_cast<uint8_t*>(buffer), length, strong);
}
}  // namespace Detail

}  // namespace Common
