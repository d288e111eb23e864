#include "platform/Wakeup.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

void TWakeup::Sleep(std::unique_lock<std::mutex>& lock)
{
    sleeping_ = true;
    const uint32_t seen = word_.load(std::memory_order_acquire);
    lock.unlock();
    // Returns at once when a Claim came between the unlock and here (the word moved on); an
    // interruption returns early, and the caller looks again.
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
    lock.lock();
    sleeping_ = false;
}

bool TWakeup::Claim()
{
    if (!sleeping_) return false;
    sleeping_ = false;
    word_.fetch_add(1, std::memory_order_release);
    return true;
}

void TWakeup::Wake()
{
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
