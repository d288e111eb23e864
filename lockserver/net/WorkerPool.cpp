/*
 * Runs the handler for each dispatched connection, on a pool thread or on the caller's own. Both
 * ways count the connection in running_ before Serve, which takes the count off again; Acquire and
 * Release move the same count for holds. The queue, the count and both flags are guarded by
 * mutex_. StopTaking must come before WaitIdle, or new work could keep it waiting.
 */
#include "net/WorkerPool.h"

#include <algorithm>
#include <chrono>

#include "net/Connection.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStopCheckInterval = 250ms;
constexpr auto kStopWaitLimit = 5000ms;

}  // namespace

void WorkerPool::Start(unsigned threads)
{
    if (serveHere_) return;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

void WorkerPool::Dispatch(std::shared_ptr<Connection> connection)
{
    if (!serveHere_) {
        Post(std::move(connection));
        return;
    }
    bool stopping = false;
    {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
        // Counted under the lock that read stopping_, so a WaitIdle that follows StopTaking cannot
        // miss this handler.
        if (!stopping) ++running_;
    }
    if (stopping) {
        connection->Close();
        return;
    }
    Serve(connection);
}

void WorkerPool::Serve(std::shared_ptr<Connection>& connection)
{
    connection->Serve(serve_);
    // Lets go of this reference before the count falls, so a waiter that sees zero knows this
    // thread no longer holds the connection.
    connection.reset();
    {
        std::lock_guard lock(mutex_);
        --running_;
    }
    idle_.notify_all();
}

void WorkerPool::Post(std::shared_ptr<Connection> connection)
{
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(connection));
            workAvailable_.notify_one();
            return;
        }
    }
    connection->Close();
}

void WorkerPool::StopTaking()
{
    // Swapped out under the lock so that Close runs without it.
    std::deque<std::shared_ptr<Connection>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    for (const auto& connection : dropped) connection->Close();
}

bool WorkerPool::WaitIdle()
{
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kStopWaitLimit;
    while (running_ > 0 || !queue_.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Never sleeps past the deadline: with 100 ms left it waits 100 ms, not 250.
        idle_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(kStopCheckInterval,
                                                                            deadline - now));
    }
    return true;
}

void WorkerPool::Join()
{
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    workAvailable_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

void WorkerPool::Acquire()
{
    std::lock_guard lock(mutex_);
    ++running_;
}

void WorkerPool::Release()
{
    std::lock_guard lock(mutex_);
    --running_;
    // Notified under the lock, so a waiter cannot return and destroy the pool before this call is
    // done with idle_.
    idle_.notify_all();
}

void WorkerPool::WaitAllReleased()
{
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
}

void WorkerPool::Run()
{
    for (;;) {
        std::shared_ptr<Connection> connection;
        {
            std::unique_lock lock(mutex_);
            workAvailable_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            // Quitting ends a thread only once the queue is empty; work still queued is served
            // first.
            if (queue_.empty()) return;
            connection = std::move(queue_.front());
            queue_.pop_front();
            // Counted in the same locked step as the pop, so WaitIdle never finds the queue empty
            // and the count zero while this connection is in hand.
            ++running_;
        }
        Serve(connection);
    }
}
