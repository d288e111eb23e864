#pragma once
// The request listener: one request per TCP connection, framed by a 0x00 byte.
// Reading is asynchronous on one I/O thread, so idle connections cost no thread;
// each complete request is served on a worker thread, because handlers may block on a device.
// A handler that never blocks is served on the I/O thread instead, without a hand-over.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "net/ClientAllowListUnit.h"
#include "net/RequestConnection.h"

class TcpListener {
public:
    // Called once per connection on a worker thread (or, see serveOnIoThread, the I/O thread)
    // with the decoded request text
    // (empty for malformed UTF-8). May write through the connection; an exception ends
    // only that connection. The connection is closed after it returns, unless the handler
    // holds it (RequestConnection::Hold): then when the last handle is dropped. A handler that
    // waits for something slow (the encoder) holds the connection and returns, so that the
    // worker serves the next request meanwhile.
    using Serve = std::function<void(RequestConnection& connection, const std::string& text)>;

    // Called on the I/O thread with a line about accepting: once when it starts failing
    // (out of descriptors, say) and once when it works again; and for a refused client, or a
    // connection closed for its time limit, at most once a minute per address.
    using Report = std::function<void(const std::string& line)>;

    static constexpr size_t kMaxRequestBytes = 16384;
    // Room for a burst of connections; the kernel caps it at net.core.somaxconn.
    static constexpr int kBacklog = 4096;

    // timeout: how long a client has to deliver its whole request once it is accepted, and
    // again to take its whole answer once the handler is done; past it, the connection is
    // closed. Zero: no limit. serveOnIoThread: the handler never blocks (it waits for nothing
    // slow and hands slow work to a thread of its own), so requests are served where they were
    // read and no worker thread is started.
    explicit TcpListener(Serve serve, unsigned workerThreads = 8, Report report = {},
                         std::chrono::milliseconds timeout = {}, bool serveOnIoThread = false);
    ~TcpListener();  // stops; waits for every running handler before returning
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on address (IPv4 or IPv6; empty: all IPv4 addresses). Throws std::runtime_error
    // with "Could not bind socket. Address and port are already in use." for a port in use,
    // and for an address that cannot be read or is not this computer's. A connection from a
    // client that "allowed" does not let in is closed at once, before anything is read.
    void Start(int port, const std::string& address = {}, TClientAllowList allowed = {});
    // Stops accepting, closes every connection, waits for running handlers
    // (5,000 ms in 250 ms steps). Returns false if handlers were still running then;
    // the destructor waits for those.
    bool Stop();
    bool Active() const;
    // True when the I/O thread ran a task posted to it within `within`: a loop that is stuck
    // (in a handler that blocks, say) is not alive, even though its port still listens.
    bool Responsive(std::chrono::milliseconds within) const;
    int Port() const;  // the bound port (useful when started on port 0)

private:
    class Impl;
    std::shared_ptr<Impl> impl_;
};
