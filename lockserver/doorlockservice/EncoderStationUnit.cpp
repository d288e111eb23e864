#include "doorlockservice/EncoderStationUnit.h"

#include <algorithm>
#include <utility>
#include <vector>

TEncoderStation::TEncoderStation()
{
    runner_ = std::thread([this] { RunTurns(); });
    watcher_ = std::thread([this] { WatchDeadlines(); });
}

TEncoderStation::~TEncoderStation()
{
    Close();
}

void TEncoderStation::Post(Operation operation, std::chrono::milliseconds maxWait)
{
    {
        std::lock_guard lock(mutex_);
        if (!closing_) {
            const Clock::time_point deadline =
                maxWait.count() > 0 ? Clock::now() + maxWait : Clock::time_point::max();
            queue_.push_back({nextId_++, std::move(operation), deadline});
            ++inFlight_;
            changed_.notify_all();
            return;
        }
        ++inFlight_;
    }
    Finish(operation, StationTurn::Closing);
}

void TEncoderStation::Finish(Operation& operation, StationTurn turn)
{
    try {
        operation(turn);
    } catch (...) {
        // One failing operation must not end the station.
    }
    // Whatever the operation holds (a connection, say) is released before it counts as done.
    operation = nullptr;
    std::lock_guard lock(mutex_);
    --inFlight_;
    changed_.notify_all();
}

void TEncoderStation::RunTurns()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
        if (queue_.empty()) return;  // closing, nothing left
        Operation next = std::move(queue_.front().Call);
        queue_.pop_front();
        lock.unlock();
        Finish(next, StationTurn::Run);
        lock.lock();
    }
}

void TEncoderStation::WatchDeadlines()
{
    std::unique_lock lock(mutex_);
    while (!closing_) {
        Clock::time_point earliest = Clock::time_point::max();
        for (const Entry& entry : queue_) earliest = std::min(earliest, entry.Deadline);
        if (earliest == Clock::time_point::max()) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < earliest) {
            changed_.wait_until(lock, earliest);
            continue;
        }
        std::vector<Operation> overdue;
        const Clock::time_point now = Clock::now();
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->Deadline <= now) {
                overdue.push_back(std::move(it->Call));
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (Operation& operation : overdue) Finish(operation, StationTurn::WaitedTooLong);
        lock.lock();
    }
}

void TEncoderStation::WaitIdle()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return inFlight_ == 0; });
}

void TEncoderStation::Close()
{
    std::deque<Entry> cancelled;
    {
        std::lock_guard lock(mutex_);
        if (closing_ && !runner_.joinable()) return;
        closing_ = true;
        cancelled.swap(queue_);
        changed_.notify_all();
    }
    for (Entry& entry : cancelled) Finish(entry.Call, StationTurn::Closing);
    if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

bool TEncoderStation::OnStationThread() const
{
    return std::this_thread::get_id() == runner_.get_id();
}

size_t TEncoderStation::Waiting() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}
