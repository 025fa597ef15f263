// SPDX-License-Identifier: BSD-3-Clause
// The stand-in's own mutex, scoped guard and condition variable: pthread
// objects that carry clang's thread-safety attributes, so that the fields a
// lock guards and the locks a function takes are checked at compile time
// (libstdc++'s std::mutex carries none). Plain pthread underneath, because
// the fork handlers must be able to make a lock new in the child.
#ifndef KOLV_POSIX_LOCK_H
#define KOLV_POSIX_LOCK_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "thread_safety.h"

class KOLV_CAPABILITY("mutex") PosixMutex {
  public:
    PosixMutex() = default;
    PosixMutex(const PosixMutex&) = delete;
    PosixMutex& operator=(const PosixMutex&) = delete;

    void Lock() KOLV_ACQUIRE() { pthread_mutex_lock(&mutex_); }
    void Unlock() KOLV_RELEASE() { pthread_mutex_unlock(&mutex_); }
    // For the child of fork only: the lock as new, whoever held it in the
    // parent (that thread does not exist here).
    void ResetInChild() KOLV_NO_THREAD_SAFETY_ANALYSIS { pthread_mutex_init(&mutex_, nullptr); }
    pthread_mutex_t* native() { return &mutex_; }

  private:
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class KOLV_SCOPED_CAPABILITY PosixMutexLock {
  public:
    explicit PosixMutexLock(PosixMutex& mutex) KOLV_ACQUIRE(mutex) : mutex_(mutex) {
        mutex_.Lock();
    }
    ~PosixMutexLock() KOLV_RELEASE() { mutex_.Unlock(); }
    PosixMutexLock(const PosixMutexLock&) = delete;
    PosixMutexLock& operator=(const PosixMutexLock&) = delete;

  private:
    PosixMutex& mutex_;
};

// Waits on the monotonic clock, so that a change of the wall clock neither
// ends a wait early nor makes it long.
class PosixCondition {
  public:
    // No destructor: at exit a thread left on a stuck drive may still wait
    // on it, and destroying a condition with waiters is undefined.
    PosixCondition() { Init(); }
    PosixCondition(const PosixCondition&) = delete;
    PosixCondition& operator=(const PosixCondition&) = delete;

    void Wait(PosixMutex& mutex) KOLV_REQUIRES(mutex) { pthread_cond_wait(&cond_, mutex.native()); }
    // Waits until woken or until the monotonic time deadlineMs (milliseconds);
    // false when the deadline passed.
    bool WaitUntil(PosixMutex& mutex, uint64_t deadlineMs) KOLV_REQUIRES(mutex) {
        struct timespec at;
        at.tv_sec = static_cast<time_t>(deadlineMs / 1000);
        at.tv_nsec = static_cast<long>(deadlineMs % 1000) * 1000000;
        return pthread_cond_timedwait(&cond_, mutex.native(), &at) == 0;
    }
    void Signal() { pthread_cond_signal(&cond_); }
    void Broadcast() { pthread_cond_broadcast(&cond_); }
    // For the child of fork only: no waiter of the parent exists here.
    void ResetInChild() { Init(); }

  private:
    void Init() {
        pthread_condattr_t attributes;
        pthread_condattr_init(&attributes);
        pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
        pthread_cond_init(&cond_, &attributes);
        pthread_condattr_destroy(&attributes);
    }

    pthread_cond_t cond_;
};

// Milliseconds on the monotonic clock, the time base of WaitUntil.
inline uint64_t PosixMonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

#endif  // KOLV_POSIX_LOCK_H
