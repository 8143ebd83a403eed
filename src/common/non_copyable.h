#pragma once
// Common::NonCopyable is the base of the system's interfaces and holders: objects reached through
// pointers to an interface, whose identity matters, that are neither copied nor moved. The
// destructor is virtual so that an object can be released through its interface.

namespace Common {

class NonCopyable {
public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;

protected:
    NonCopyable() = default;
    virtual ~NonCopyable() = default;
};

}  // namespace Common
