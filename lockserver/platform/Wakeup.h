#pragma once
// How one worker thread sleeps until another hands it work: a futex word beside the lock that
// guards the work. A hand-over costs the poster one system call while the worker sleeps and
// none while it works, and the worker one to sleep. (A condition variable costs the worker a
// second one: glibc marks the mutex contended when a waiter takes it back, so its next unlock
// always wakes.)

#include <atomic>
#include <cstdint>
#include <mutex>

class TWakeup {
public:
    // Worker, holding `lock` (the lock that guards what it waits for), having found nothing to
    // do: sleeps until Wake, or briefly at random; the caller looks again. `lock` is held again
    // when it returns.
    void Sleep(std::unique_lock<std::mutex>& lock);

    // Poster, holding the same lock, having given the worker something to do: true when the
    // worker sleeps (or is about to), and must then be woken with Wake once the lock is released
    // (a worker woken under the lock would first wait for it).
    bool Claim();
    void Wake();

private:
    std::atomic<uint32_t> word_{0};
    bool sleeping_ = false;  // the lock held
};
