#pragma once
// A device that one thread at a time may call (request workers and the window share it): the
// device, or none, and the lock held for every call. Not owned: the entry frees the device
// after everything that calls it has stopped.

#include <mutex>

template <class Device>
class TLockedDevice {
public:
    explicit TLockedDevice(Device* device) : device_(device) {}
    TLockedDevice(const TLockedDevice&) = delete;
    TLockedDevice& operator=(const TLockedDevice&) = delete;

    bool Present() const { return device_ != nullptr; }

    // Calls call(device) under the lock; false, without calling, when there is no device.
    template <class Call>
    bool Use(Call&& call)
    {
        if (!device_) return false;
        std::lock_guard hold(lock_);
        call(*device_);
        return true;
    }

private:
    Device* const device_;
    std::mutex lock_;
};
