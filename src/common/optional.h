#pragma once
// Common::Optional is a value that may be absent, in the two-member form the remote structures
// carry on the wire: IsNull first (true: no value), then Value, meaningful only when IsNull is
// false. A default Optional is null. A plain value: copyable, no locks.
namespace Common {

template <typename T>
struct Optional {
    Optional() = default;
    explicit Optional(const T& value) : IsNull(false), Value(value) {}

    bool IsNull = true;
    T Value{};

    // Two null optionals are equal whatever Value holds.
    friend bool operator==(const Optional& a, const Optional& b) {
        return a.IsNull == b.IsNull && (a.IsNull || a.Value == b.Value);
    }
};

}  // namespace Common
