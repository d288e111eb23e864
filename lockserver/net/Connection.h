#pragma once
// One client connection of the listener. Reading happens on the I/O thread; once the request
// is complete the connection belongs to the thread that serves it (a worker, or the I/O thread
// itself for a handler that never blocks); then the I/O thread sends what the client has not
// taken yet and closes it. Kept alive by its own pending operations.

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "net/RequestConnection.h"
#include "net/RequestFramer.h"
#include "net/TcpListener.h"

class ConnectionRegistry;
class TimeoutPolicy;
class WorkerPool;

class Connection : public RequestConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(asio::ip::tcp::socket socket, ConnectionRegistry& registry, WorkerPool& pool,
               std::span<char> readBuffer, TimeoutPolicy& timeouts);

    // I/O thread. Waiting for readability instead of reading into a buffer of our own
    // keeps an idle connection down to its socket. Every read and write says that it must
    // not wait: no thread ever waits on a client.
    void StartReading();

    // The serving thread. A connection that the handler holds is ended when its handle goes.
    void Serve(const TcpListener::Serve& serve);

    // The serving thread, while the handler runs.
    std::shared_ptr<RequestConnection> Hold() override;

    bool ClientGone() override;

    bool RequestNotUtf8() const override { return requestNotUtf8_; }

    // Owning thread. What the socket does not take at once is kept and sent by the I/O
    // thread once the handler (or the hold) ends, so a client that does not read holds no
    // worker and no encoder.
    void Write(std::string_view bytes) override;

    // Called only by the thread that currently owns the connection.
    void Close();

    // Any thread. Touches only the descriptor, never the socket object, so it cannot race
    // with the owner: a pending read then ends and a blocked write fails.
    void Abort();

private:
    // Where the connection stands; the I/O thread's part only, which a timer set in one
    // phase must not act on in another.
    enum class Phase { Reading, Serving, Sending, Lingering };

    // Owning thread, once the handler (or the hold) is done. Closing a socket that holds
    // unread bytes (anything the client sent after its request) resets the connection, and a
    // reset drops the part of the answer still on its way. So only our sending side ends,
    // once the whole answer is out; the I/O thread then discards what the client still sends
    // until it closes its side, for a short time at most.
    void Finish();

    // I/O thread. The timer replaces any earlier one; a wait that completes after the phase
    // has moved on, or after the connection was closed, does nothing.
    void StartTimer(std::chrono::milliseconds after, void (Connection::*onExpiry)());

    bool IsClosed();

    std::string PeerAddress() const;

    void OnRequestTimeout();

    // I/O thread: the part of the answer that the client did not take at once.
    void SendRest();

    void OnSent(const std::error_code& ec);

    void OnAnswerTimeout();

    // I/O thread.
    void Linger();

    void WaitToDiscard();
    // Reads and drops what the client still sends; true when it has ended (and so has this).
    bool DiscardOrEnd();

    void OnDiscardable(const std::error_code& waitError);

    void EndLinger();

    void WaitForData();

    void OnReadable(const std::error_code& waitError);

    // I/O thread: what the client has sent so far; serves a complete request.
    void ReadAvailable();

    asio::ip::tcp::socket socket_;
    const int fd_;
    ConnectionRegistry& registry_;
    WorkerPool& pool_;
    std::span<char> readBuffer_;  // shared scratch space of the I/O thread
    TimeoutPolicy& timeouts_;
    Phase phase_ = Phase::Reading;             // I/O thread only
    bool requestNotUtf8_ = false;              // set before the handler runs
    bool requestTimerStarted_ = false;         // I/O thread only
    bool bothEnded_ = false;                   // I/O thread only: the client's end seen after ours
    std::optional<asio::steady_timer> timer_;  // I/O thread, and Close
    std::string unsent_;                       // owning thread, then the I/O thread
    RequestFramer framer_{TcpListener::kMaxRequestBytes};
    bool held_ = false;  // owning thread only
    std::weak_ptr<RequestConnection> hold_;
    std::mutex closeMutex_;
    bool closed_ = false;
};
