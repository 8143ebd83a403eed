#pragma once
// Random bytes from the kernel: getrandom(2) first, else the random device ("/dev/urandom", or
// "/dev/random" for strong requests) kept open for the life of the process. When both fail an
// ordinary request is still filled from a last-resort generator (after an assertion report); a
// strong request then answers false. Safe to call from any thread at any time.
#include <cstdint>

namespace Common {

// Fills length bytes at buffer; true when all of them were filled.
bool GetRandomBytes(void* buffer, uint32_t length, bool strong);

namespace Detail {
// The device and fallback steps alone, over the device at the given path (opened for this call
// only), without getrandom: lets tests show what happens when a device cannot be used.
bool GetRandomBytesFromDevice(const char* devicePath, void* buffer, uint32_t length,
                              bool strong);
}  // namespace Detail

}  // namespace Common
