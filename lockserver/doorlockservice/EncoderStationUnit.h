#pragma once
// The encoder station: the one owner of the card encoder and of the record store.
//
// Card operations (door-lock requests and the test dialog alike) wait in one fair queue and
// reach the encoder one at a time, in the order in which they were posted. Waiting in the
// queue holds no thread of anybody else: the listener's I/O thread and the user-interface
// thread post an operation and go on. Every operation runs on the station's own thread, never
// on the poster's, however quick the encoder has been: its next call may take a second, or
// hang until its deadline. No other lock guards the encoder driver, the encoder library or the
// record store: whatever holds the turn may use them; nothing else may while the station runs.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/Wakeup.h"

// How an operation is called.
enum class StationTurn {
    Run,            // its turn has come: it may use the encoder and the record store
    WaitedTooLong,  // its wait bound passed before its turn: it must not touch either
    Closing,        // the station closed before its turn: it must not touch either
};

class TEncoderStation {
public:
    using Operation = std::function<void(StationTurn turn)>;
    using Clock = std::chrono::steady_clock;

    TEncoderStation();
    ~TEncoderStation();  // Close()
    TEncoderStation(const TEncoderStation&) = delete;
    TEncoderStation& operator=(const TEncoderStation&) = delete;

    // Queues an operation behind every operation posted before it. It is called exactly once:
    // with Run on the station's thread at its turn; with WaitedTooLong on the station's
    // watch thread as soon as maxWait (when above zero) has passed before its turn; with
    // Closing when the station closes before its turn (at once when it has closed already).
    // An exception that leaves an operation is swallowed.
    void Post(Operation operation, std::chrono::milliseconds maxWait = std::chrono::milliseconds{0});

    // Blocks until no operation is queued or running.
    void WaitIdle();
    // As WaitIdle, for at most `within`; false when operations were still in flight then.
    bool WaitIdleFor(std::chrono::milliseconds within);
    // Takes no more operations, calls the queued ones with Closing, lets the running one finish
    // and ends the station's threads. After it, nothing runs on the station any more.
    void Close();

    // True on a thread while it runs an operation's Run turn.
    bool InTurn() const;
    // Operations posted and not yet called (tests and diagnostics).
    size_t Waiting() const;

private:
    struct Entry {
        uint64_t Id;
        Operation Call;
        Clock::time_point Deadline;  // time_point::max() when it may wait without bound
    };

    // Queues under the lock; false when closing (the caller then calls it with Closing).
    // wakeRunner: the runner sleeps, and must be woken once the lock is released.
    bool Enqueue(Operation& operation, std::chrono::milliseconds maxWait, bool& wakeRunner);
    void RunTurns();
    void WatchDeadlines();
    void Call(Operation& operation, StationTurn turn);
    void Finish(Operation& operation, StationTurn turn);

    mutable std::mutex mutex_;
    TWakeup runnerWakeup_;                   // runner: queued or closing
    std::condition_variable deadlineAdded_;  // watcher: a bounded entry queued, or closing
    std::condition_variable idle_;           // in-flight count or busy changed
    std::deque<Entry> queue_;
    uint64_t nextId_ = 0;
    size_t inFlight_ = 0;  // posted and not yet returned from their call
    bool closing_ = false;
    std::thread runner_;
    std::thread watcher_;
};
