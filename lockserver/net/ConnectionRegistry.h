#pragma once
// Every open connection of a listener, so that stopping can reach each one wherever it is.

#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_set>

class Connection;

class ConnectionRegistry {
public:
    // False once stopping began; the caller then closes the connection itself.
    bool Add(const std::shared_ptr<Connection>& connection);
    void Remove(const std::shared_ptr<Connection>& connection);
    // Refuses further connections and shuts down every open one.
    void AbortAll();
    // Posts the task unless stopping began (then false). A task posted before stopping runs
    // before the I/O thread ends, and its connection is shut down with the others.
    bool PostUnlessStopping(const asio::any_io_executor& executor, std::function<void()> task);

private:
    std::mutex mutex_;
    bool stopping_ = false;
    std::unordered_set<std::shared_ptr<Connection>> connections_;
};
