#pragma once

// Whether this build runs under the address sanitizer (GCC defines a macro,
// clang answers __has_feature): its shadow memory is reserved up front, so
// no address-space limit leaves it room, and its heap is its own.

namespace vesk::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitized = true;
#else
inline constexpr bool kAddressSanitized = false;
#endif
#else
inline constexpr bool kAddressSanitized = false;
#endif

}  // namespace vesk::test
