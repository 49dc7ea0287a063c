// FLOWKERN_UNDER_TSAN: 1 in a ThreadSanitizer build (GCC or clang), else 0.
// Tests that fork, or that stress thread creation, scale down under it.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define FLOWKERN_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FLOWKERN_UNDER_TSAN 1
#endif
#endif
#ifndef FLOWKERN_UNDER_TSAN
#define FLOWKERN_UNDER_TSAN 0
#endif
