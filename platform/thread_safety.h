// SPDX-License-Identifier: BSD-3-Clause
// Clang's thread-safety attributes, for C and C++ alike. Shared state names
// the lock that guards it and functions name the locks they take, need or
// must not hold, so that `clang -Wthread-safety` checks every access; other
// compilers see empty macros. The names follow the attributes one to one.
#ifndef KOLV_THREAD_SAFETY_H
#define KOLV_THREAD_SAFETY_H

#if defined(__clang__)
#define KOLV_TS_ATTR(x) __attribute__((x))
#else
#define KOLV_TS_ATTR(x)
#endif

#define KOLV_CAPABILITY(name) KOLV_TS_ATTR(capability(name))
#define KOLV_SCOPED_CAPABILITY KOLV_TS_ATTR(scoped_lockable)
#define KOLV_GUARDED_BY(lock) KOLV_TS_ATTR(guarded_by(lock))
#define KOLV_PT_GUARDED_BY(lock) KOLV_TS_ATTR(pt_guarded_by(lock))
#define KOLV_ACQUIRED_BEFORE(...) KOLV_TS_ATTR(acquired_before(__VA_ARGS__))
#define KOLV_ACQUIRED_AFTER(...) KOLV_TS_ATTR(acquired_after(__VA_ARGS__))
#define KOLV_REQUIRES(...) KOLV_TS_ATTR(requires_capability(__VA_ARGS__))
#define KOLV_ACQUIRE(...) KOLV_TS_ATTR(acquire_capability(__VA_ARGS__))
#define KOLV_RELEASE(...) KOLV_TS_ATTR(release_capability(__VA_ARGS__))
#define KOLV_TRY_ACQUIRE(...) KOLV_TS_ATTR(try_acquire_capability(__VA_ARGS__))
#define KOLV_EXCLUDES(...) KOLV_TS_ATTR(locks_excluded(__VA_ARGS__))
#define KOLV_ASSERT_CAPABILITY(lock) KOLV_TS_ATTR(assert_capability(lock))
#define KOLV_RETURN_CAPABILITY(lock) KOLV_TS_ATTR(lock_returned(lock))
#define KOLV_NO_THREAD_SAFETY_ANALYSIS KOLV_TS_ATTR(no_thread_safety_analysis)

#endif
