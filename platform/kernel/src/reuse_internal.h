// Whether the stand-in keeps freed buffers and pages for reuse.
#pragma once

namespace kstub {

// Freed memory is kept for reuse (a fresh page's fault costs more than its use), except under
// AddressSanitizer, so that a use after release shows.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuseFreed = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kReuseFreed = false;
#else
constexpr bool kReuseFreed = true;
#endif
#else
constexpr bool kReuseFreed = true;
#endif

}  // namespace kstub
