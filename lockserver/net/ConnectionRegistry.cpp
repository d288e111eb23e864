/*
 * Keeps a shared pointer to each registered connection and one stopping flag under a single mutex,
 * so an Add or a post either comes before AbortAll or is refused.
 */
#include "net/ConnectionRegistry.h"

#include <asio/post.hpp>

#include "net/Connection.h"

bool ConnectionRegistry::Add(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    connections_.insert(connection);
    return true;
}

void ConnectionRegistry::Remove(const std::shared_ptr<Connection>& connection)
{
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
}

void ConnectionRegistry::AbortAll()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The lock is held throughout and is not recursive, so Abort must not call back into this
    // registry on the same thread.
    for (const auto& connection : connections_) connection->Abort();
}

bool ConnectionRegistry::PostUnlessStopping(const asio::any_io_executor& executor,
                                            std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // asio::post only queues the task, so the task may itself take this lock later.
    asio::post(executor, std::move(task));
    return true;
}
