#pragma once
// The listener's fixed set of threads that serve complete requests, one connection at a time
// each; or, for a handler that never blocks, none: each request is served at once on the I/O
// thread that read it, which spares a thread hand-over per request.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/TcpListener.h"

class Connection;

class WorkerPool {
public:
    WorkerPool(TcpListener::Serve serve, bool serveHere)
        : serve_(std::move(serve)), serveHere_(serveHere)
    {
    }
    void Start(unsigned threads);  // none when requests are served where they were read
    // Serves a complete request: queued for a worker, or at once on this thread when the
    // handler never blocks. Closes the connection instead once the pool no longer takes work.
    void Dispatch(std::shared_ptr<Connection> connection);
    // Takes no more work and closes the connections of requests that have not started.
    void StopTaking();
    // Waits until no handler runs; true if that happened within the limit.
    bool WaitIdle();
    // Lets the threads finish their current handler and joins them.
    void Join();
    // A held connection counts as a running handler until its handle is dropped.
    void Acquire();
    void Release();
    // Waits without limit until no handler runs and no connection is held.
    void WaitAllReleased();

private:
    void Run();
    void Post(std::shared_ptr<Connection> connection);
    // Serves it on this thread; it has been counted as a running handler.
    void Serve(std::shared_ptr<Connection>& connection);

    const TcpListener::Serve serve_;
    const bool serveHere_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Connection>> queue_;
    unsigned running_ = 0;
    bool stopping_ = false;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};
