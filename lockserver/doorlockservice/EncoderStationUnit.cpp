/*
 * Runs posted operations one at a time on a runner thread, while a watcher thread takes out those
 * whose wait bound has passed. An entry leaves queue_ under mutex_, and whoever removes it, be it
 * the runner, the watcher or Close, makes its one call. Calls are made with mutex_ released, so an
 * operation may itself post another. inFlight_ covers the span from Enqueue until the call has
 * returned, and WaitIdle waits for it to reach zero.
 */
#include "doorlockservice/EncoderStationUnit.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// The station whose Run turn the current thread holds, if any.
thread_local const TEncoderStation* turnHolder = nullptr;

}  // namespace

TEncoderStation::TEncoderStation()
{
    runner_ = std::thread([this] { RunTurns(); });
    watcher_ = std::thread([this] { WatchDeadlines(); });
}

TEncoderStation::~TEncoderStation()
{
    Close();
}

bool TEncoderStation::Enqueue(Operation& operation, std::chrono::milliseconds maxWait, bool& wakeRunner)
{
    // Counted even when refused on the next line: Post then calls Finish, which takes the count
    // down again.
    ++inFlight_;
    if (closing_) return false;
    const bool bounded = maxWait.count() > 0;
    const Clock::time_point deadline = bounded ? Clock::now() + maxWait : Clock::time_point::max();
    // The operation is moved from only here, so after a refusal Post still holds it and can call
    // it with Closing.
    queue_.push_back({nextId_++, std::move(operation), deadline});
    // Each thread is woken only for what it waits for, and the runner only while it sleeps: on
    // a busy front desk a needless wake-up costs more than a card call of the simulated encoder.
    wakeRunner = runnerWakeup_.Claim();
    if (bounded) deadlineAdded_.notify_one();
    return true;
}

void TEncoderStation::Post(Operation operation, std::chrono::milliseconds maxWait)
{
    bool wakeRunner = false;
    bool queued = false;
    {
        std::lock_guard lock(mutex_);
        queued = Enqueue(operation, maxWait, wakeRunner);
    }
    if (wakeRunner) runnerWakeup_.Wake();
    if (!queued) Finish(operation, StationTurn::Closing);
}

void TEncoderStation::Call(Operation& operation, StationTurn turn)
{
    const TEncoderStation* outer = turnHolder;
    if (turn == StationTurn::Run) turnHolder = this;
    try {
        operation(turn);
    } catch (...) {
        // One failing operation must not end the station.
    }
    // The former value is put back rather than null: a Run turn that posts to a closed station has
    // the new operation called with Closing inside it, and must still count as holding its turn
    // afterwards.
    turnHolder = outer;
    // Whatever the operation holds (a connection, say) is released before it counts as done.
    operation = nullptr;
}

void TEncoderStation::Finish(Operation& operation, StationTurn turn)
{
    Call(operation, turn);
    std::lock_guard lock(mutex_);
    --inFlight_;
    idle_.notify_all();
}

void TEncoderStation::RunTurns()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        while (!closing_ && queue_.empty()) runnerWakeup_.Sleep(lock);
        if (queue_.empty()) return;  // closing; Close has taken what was queued
        Operation next = std::move(queue_.front().Call);
        // Once popped under the lock, the entry is out of reach of the watcher and Close, so
        // neither can call it a second time.
        queue_.pop_front();
        lock.unlock();
        Call(next, StationTurn::Run);
        lock.lock();
        --inFlight_;
        idle_.notify_all();
    }
}

void TEncoderStation::WatchDeadlines()
{
    std::unique_lock lock(mutex_);
    while (!closing_) {
        Clock::time_point earliest = Clock::time_point::max();
        // The whole queue is scanned because bounds differ per entry: with 5 s posted first and 1
        // s right after it, the second expires first.
        for (const Entry& entry : queue_) earliest = std::min(earliest, entry.Deadline);
        if (earliest == Clock::time_point::max()) {
            deadlineAdded_.wait(lock);
            continue;
        }
        if (Clock::now() < earliest) {
            deadlineAdded_.wait_until(lock, earliest);
            // Each wake-up starts over with a fresh scan, since the runner may have taken the
            // awaited entry or an earlier deadline may have been queued.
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
        // Finish locks mutex_ itself, and std::mutex cannot be locked twice by one thread.
        lock.unlock();
        for (Operation& operation : overdue) Finish(operation, StationTurn::WaitedTooLong);
        lock.lock();
    }
}

void TEncoderStation::WaitIdle()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return inFlight_ == 0; });
}

bool TEncoderStation::WaitIdleFor(std::chrono::milliseconds within)
{
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, within, [this] { return inFlight_ == 0; });
}

void TEncoderStation::Close()
{
    std::deque<Entry> cancelled;
    bool wakeRunner = false;
    {
        std::lock_guard lock(mutex_);
        // Returns only once the runner has been joined. A Close made from within an operation on
        // the runner leaves it joinable, so a later Close, such as the destructor's, gets past
        // this line and joins it.
        if (closing_ && !runner_.joinable()) return;
        closing_ = true;
        cancelled.swap(queue_);
        wakeRunner = runnerWakeup_.Claim();
        deadlineAdded_.notify_all();
    }
    if (wakeRunner) runnerWakeup_.Wake();
    // These calls happen on the closing thread, possibly while the runner is still inside its last
    // operation.
    for (Entry& entry : cancelled) Finish(entry.Call, StationTurn::Closing);
    // A thread cannot join itself, hence the comparison of ids here and for the watcher.
    if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
    if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

bool TEncoderStation::InTurn() const
{
    return turnHolder == this;
}

size_t TEncoderStation::Waiting() const
{
    std::lock_guard lock(mutex_);
    return queue_.size();
}
