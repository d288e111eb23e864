#include "net/TcpListener.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "net/RefusalThrottleUnit.h"
#include "net/RequestFramer.h"
#include "net/Utf8.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kStopCheckInterval = 250ms;
constexpr auto kStopWaitLimit = 5000ms;
constexpr auto kAcceptRetryDelay = 100ms;
// How long a served connection waits for the client to close before it is closed anyway.
constexpr auto kLingerLimit = 2000ms;
constexpr size_t kReadChunkBytes = 16 * 1024;

class Connection;

// Writes a time limit for a log line: "30 s", "0.4 s".
std::string SecondsText(std::chrono::milliseconds limit)
{
    std::string text = std::to_string(limit.count() / 1000);
    if (const auto rest = limit.count() % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + " s";
}

// How long a client has to deliver its whole request once it is accepted, and again to take
// its whole answer once the handler is done (zero: no limit); and the lines that say a
// connection was closed for it, at most once a minute per address. I/O thread only.
class TimeoutPolicy {
public:
    TimeoutPolicy(std::chrono::milliseconds limit, TcpListener::Report report)
        : limit_(limit.count() > 0 ? limit : std::chrono::milliseconds(0)), report_(std::move(report))
    {
    }

    bool On() const { return limit_.count() > 0; }
    std::chrono::milliseconds Limit() const { return limit_; }

    void TellRequestTimeout(const std::string& client)
    {
        if (report_ && requests_.ShouldTell(client, TRefusalThrottle::Clock::now()))
            report_("Closed a connection from " + client + ": no whole request within " + SecondsText(limit_) +
                    " (told at most once a minute per address).");
    }

    void TellAnswerTimeout(const std::string& client)
    {
        if (report_ && answers_.ShouldTell(client, TRefusalThrottle::Clock::now()))
            report_("Dropped a connection from " + client + ": the answer was not taken within " +
                    SecondsText(limit_) + " (told at most once a minute per address).");
    }

private:
    const std::chrono::milliseconds limit_;
    const TcpListener::Report report_;
    TRefusalThrottle requests_;
    TRefusalThrottle answers_;
};

// Every open connection, so that stopping can reach each one wherever it is.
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

// A fixed set of threads that serve complete requests, one connection at a time each.
class WorkerPool {
public:
    explicit WorkerPool(TcpListener::Serve serve) : serve_(std::move(serve)) {}
    void Start(unsigned threads);
    // Queues a request; closes the connection instead once the pool no longer takes work.
    void Post(std::shared_ptr<Connection> connection);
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

    const TcpListener::Serve serve_;
    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<Connection>> queue_;
    unsigned running_ = 0;
    bool stopping_ = false;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

// One client connection. Reading happens on the I/O thread; once the request is complete
// the connection belongs to one worker, which serves it; then the I/O thread sends what the
// client has not taken yet and closes it.
class Connection : public RequestConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, ConnectionRegistry& registry, WorkerPool& pool,
               std::span<char> readBuffer, TimeoutPolicy& timeouts)
        : socket_(std::move(socket)),
          fd_(socket_.native_handle()),
          registry_(registry),
          pool_(pool),
          readBuffer_(readBuffer),
          timeouts_(timeouts)
    {
    }

    // I/O thread. Waiting for readability instead of reading into a buffer of our own
    // keeps an idle connection down to its socket. The socket stays non-blocking for good:
    // no thread ever waits on a client.
    void StartReading()
    {
        std::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec) {
            Close();
            return;
        }
        if (timeouts_.On()) StartTimer(timeouts_.Limit(), &Connection::OnRequestTimeout);
        WaitForData();
    }

    // Worker thread. A connection that the handler holds is ended when its handle goes.
    void Serve(const TcpListener::Serve& serve)
    {
        try {
            serve(*this, DecodeRequestUtf8(framer_.Request()));
        } catch (...) {
            // A failing handler ends its own connection only.
        }
        if (!held_) Finish();
    }

    // Worker thread, while the handler runs.
    std::shared_ptr<RequestConnection> Hold() override
    {
        if (auto handle = hold_.lock()) return handle;
        if (held_) throw std::logic_error("The connection's hold has ended already.");
        held_ = true;
        pool_.Acquire();
        // The handle keeps the connection alive; dropping the last copy ends it (any thread).
        auto self = shared_from_this();
        std::shared_ptr<RequestConnection> handle(
            self.get(), [self](RequestConnection*) mutable {
                WorkerPool& pool = self->pool_;
                self->Finish();
                self.reset();
                pool.Release();
            });
        hold_ = handle;
        return handle;
    }

    bool ClientGone() override
    {
        char scratch[4096];
        // Reads (and drops) what the client sent after its request, up to its end of stream.
        for (int round = 0; round < 64; ++round) {
            const ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n == 0) return true;
            if (errno == EINTR) continue;
            return errno != EAGAIN && errno != EWOULDBLOCK;
        }
        return false;  // a client that keeps sending is there
    }

    // Owning thread. What the socket does not take at once is kept and sent by the I/O
    // thread once the handler (or the hold) ends, so a client that does not read holds no
    // worker and no encoder.
    void Write(std::string_view bytes) override
    {
        if (!unsent_.empty()) {
            unsent_.append(bytes);
            return;
        }
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            throw std::system_error(errno, std::system_category(), "Could not write to the connection");
        }
        unsent_.assign(bytes);
    }

    // Called only by the thread that currently owns the connection.
    void Close()
    {
        {
            std::lock_guard lock(closeMutex_);
            if (closed_) return;
            closed_ = true;
            std::error_code ignored;
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
            socket_.close(ignored);
            // A pending timer would keep the I/O thread's work (and this object) alive.
            if (timer_) timer_->cancel();
        }
        registry_.Remove(shared_from_this());
    }

    // Any thread. Touches only the descriptor, never the socket object, so it cannot race
    // with the owner: a pending read then ends and a blocked write fails.
    void Abort()
    {
        std::lock_guard lock(closeMutex_);
        if (!closed_) ::shutdown(fd_, SHUT_RDWR);
    }

private:
    // Where the connection stands; the I/O thread's part only, which a timer set in one
    // phase must not act on in another.
    enum class Phase { Reading, Serving, Sending, Lingering };

    // Owning thread, once the handler (or the hold) is done. Closing a socket that holds
    // unread bytes (anything the client sent after its request) resets the connection, and a
    // reset drops the part of the answer still on its way. So only our sending side ends,
    // once the whole answer is out; the I/O thread then discards what the client still sends
    // until it closes its side, for a short time at most.
    void Finish()
    {
        if (!unsent_.empty()) {
            if (!registry_.PostUnlessStopping(socket_.get_executor(),
                                              [self = shared_from_this()] { self->SendRest(); }))
                Close();
            return;
        }
        std::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_send, ec);
        if (ec || !registry_.PostUnlessStopping(socket_.get_executor(),
                                                [self = shared_from_this()] { self->Linger(); }))
            Close();
    }

    // I/O thread. The timer replaces any earlier one; a wait that completes after the phase
    // has moved on, or after the connection was closed, does nothing.
    void StartTimer(std::chrono::milliseconds after, void (Connection::*onExpiry)())
    {
        if (!timer_) timer_.emplace(socket_.get_executor());
        timer_->expires_after(after);
        timer_->async_wait([self = shared_from_this(), phase = phase_, onExpiry](const std::error_code& ec) {
            if (!ec && self->phase_ == phase && !self->IsClosed()) ((*self).*onExpiry)();
        });
    }

    bool IsClosed()
    {
        std::lock_guard lock(closeMutex_);
        return closed_;
    }

    std::string PeerAddress() const
    {
        std::error_code ec;
        const auto peer = socket_.remote_endpoint(ec);
        return ec ? std::string("an unknown address") : peer.address().to_string();
    }

    void OnRequestTimeout()
    {
        timeouts_.TellRequestTimeout(PeerAddress());
        Close();
    }

    // I/O thread: the part of the answer that the client did not take at once.
    void SendRest()
    {
        phase_ = Phase::Sending;
        if (timeouts_.On()) StartTimer(timeouts_.Limit(), &Connection::OnAnswerTimeout);
        asio::async_write(socket_, asio::buffer(unsent_),
                          [self = shared_from_this()](const std::error_code& ec, size_t) { self->OnSent(ec); });
    }

    void OnSent(const std::error_code& ec)
    {
        if (ec) {
            Close();
            return;
        }
        std::string().swap(unsent_);
        std::error_code shutdownError;
        socket_.shutdown(tcp::socket::shutdown_send, shutdownError);
        if (shutdownError) {
            Close();
            return;
        }
        Linger();
    }

    void OnAnswerTimeout()
    {
        timeouts_.TellAnswerTimeout(PeerAddress());
        Close();
    }

    // I/O thread.
    void Linger()
    {
        phase_ = Phase::Lingering;
        StartTimer(kLingerLimit, &Connection::EndLinger);
        WaitToDiscard();
    }

    void WaitToDiscard()
    {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const std::error_code& ec) {
                               self->OnDiscardable(ec);
                           });
    }

    void OnDiscardable(const std::error_code& waitError)
    {
        if (waitError) {
            EndLinger();
            return;
        }
        std::error_code ec;
        socket_.read_some(asio::buffer(readBuffer_.data(), readBuffer_.size()), ec);
        if (!ec || ec == asio::error::would_block || ec == asio::error::try_again) {
            WaitToDiscard();
            return;
        }
        EndLinger();  // the client has closed (end of stream) or the connection failed
    }

    void EndLinger() { Close(); }

    void WaitForData()
    {
        socket_.async_wait(tcp::socket::wait_read,
                           [self = shared_from_this()](const std::error_code& ec) {
                               self->OnReadable(ec);
                           });
    }

    void OnReadable(const std::error_code& waitError)
    {
        if (waitError) {
            Close();
            return;
        }
        std::error_code ec;
        const size_t n = socket_.read_some(asio::buffer(readBuffer_.data(), readBuffer_.size()), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            WaitForData();
            return;
        }
        if (ec) {  // end of stream included: no request, no handler
            Close();
            return;
        }
        const RequestFramer::State state = framer_.Feed(std::string_view(readBuffer_.data(), n));
        if (state == RequestFramer::State::TooLong) {
            Close();
            return;
        }
        if (state == RequestFramer::State::NeedMore) {
            WaitForData();
            return;
        }
        phase_ = Phase::Serving;
        if (timer_) timer_->cancel();
        pool_.Post(shared_from_this());
    }

    tcp::socket socket_;
    const int fd_;
    ConnectionRegistry& registry_;
    WorkerPool& pool_;
    std::span<char> readBuffer_;  // shared scratch space of the I/O thread
    TimeoutPolicy& timeouts_;     // I/O thread only
    Phase phase_ = Phase::Reading;                   // I/O thread only
    std::optional<asio::steady_timer> timer_;        // I/O thread, and Close
    std::string unsent_;  // owning thread, then the I/O thread
    RequestFramer framer_{TcpListener::kMaxRequestBytes};
    bool held_ = false;  // owning thread only
    std::weak_ptr<RequestConnection> hold_;
    std::mutex closeMutex_;
    bool closed_ = false;
};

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
    for (const auto& connection : connections_) connection->Abort();
}

bool ConnectionRegistry::PostUnlessStopping(const asio::any_io_executor& executor,
                                            std::function<void()> task)
{
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    asio::post(executor, std::move(task));
    return true;
}

void WorkerPool::Start(unsigned threads)
{
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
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
            if (queue_.empty()) return;
            connection = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        connection->Serve(serve_);
        connection.reset();
        {
            std::lock_guard lock(mutex_);
            --running_;
        }
        idle_.notify_all();
    }
}

bool RetryAcceptAtOnce(const std::error_code& ec)
{
    // The peer gave up before we took the connection: nothing to wait for.
    return ec == asio::error::connection_aborted;
}

}  // namespace

class TcpListener::Impl {
public:
    Impl(Serve serve, unsigned workerThreads, Report report, std::chrono::milliseconds timeout)
        : workerThreads_(workerThreads == 0 ? 1 : workerThreads),
          report_(std::move(report)),
          timeouts_(timeout, report_),
          pool_(std::move(serve))
    {
    }

    ~Impl()
    {
        if (active_) Stop();
        // Held connections refer to this object: wait for every one of them.
        pool_.WaitAllReleased();
        pool_.Join();
        if (ioThread_.joinable()) ioThread_.join();
    }

    void Start(int port, const std::string& address, TClientAllowList allowed)
    {
        if (started_) throw std::logic_error("The listener has already been started.");
        if (port < 0 || port > 65535)
            throw std::runtime_error("Invalid port number " + std::to_string(port) + ".");
        allowed_ = std::move(allowed);
        try {
            Listen(ListenAddress(address), static_cast<unsigned short>(port));
        } catch (...) {
            std::error_code ignored;
            acceptor_.close(ignored);
            throw;
        }
        started_ = true;
        pool_.Start(workerThreads_);
        Accept();
        ioThread_ = std::thread([this] { RunIo(); });
        active_ = true;
    }

    bool Stop()
    {
        if (!active_.exchange(false)) return !started_ || pool_.WaitIdle();
        pool_.StopTaking();
        asio::post(io_, [this] {
            std::error_code ignored;
            acceptor_.close(ignored);
            retryTimer_.cancel();
        });
        registry_.AbortAll();
        work_.reset();
        ioThread_.join();
        return pool_.WaitIdle();
    }

    bool Active() const { return active_; }
    int Port() const { return port_; }

private:
    static asio::ip::address ListenAddress(const std::string& text)
    {
        if (text.empty()) return asio::ip::address_v4::any();
        std::error_code ec;
        const auto address = asio::ip::make_address(text, ec);
        if (ec) throw std::runtime_error("Invalid listen address \"" + text + "\".");
        return address;
    }

    void Listen(const asio::ip::address& address, unsigned short port)
    {
        std::error_code ec;
        acceptor_.open(address.is_v4() ? tcp::v4() : tcp::v6(), ec);
        if (ec) throw std::runtime_error("Could not open socket: " + ec.message());
        // Lets a restarted server bind despite old connections in TIME_WAIT; Linux still
        // refuses the port while another socket listens on it.
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        // "::" means every address, IPv4 ones too, whatever the system's default.
        if (address.is_v6() && address.is_unspecified()) acceptor_.set_option(asio::ip::v6_only(false), ec);
        acceptor_.bind(tcp::endpoint(address, port), ec);
        if (ec == asio::error::address_in_use)
            throw std::runtime_error("Could not bind socket. Address and port are already in use.");
        if (ec)
            throw std::runtime_error("Could not bind socket to " + address.to_string() + " port " +
                                     std::to_string(port) + ": " + ec.message());
        acceptor_.listen(kBacklog, ec);
        if (ec == asio::error::address_in_use)
            throw std::runtime_error("Could not bind socket. Address and port are already in use.");
        if (ec)
            throw std::runtime_error("Could not listen on port " + std::to_string(port) + ": " +
                                     ec.message());
        const auto endpoint = acceptor_.local_endpoint(ec);
        if (ec) throw std::runtime_error("Could not read the listening port: " + ec.message());
        port_ = endpoint.port();
    }

    void Accept()
    {
        acceptor_.async_accept([this](const std::error_code& ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
            if (!ec) {
                if (acceptFailing_) {
                    acceptFailing_ = false;
                    Tell("Accepting connections again.");
                }
                if (!Admit(socket)) {
                    Accept();
                    return;
                }
                auto connection = std::make_shared<Connection>(std::move(socket), registry_, pool_,
                                                               std::span<char>(readBuffer_), timeouts_);
                if (registry_.Add(connection))
                    connection->StartReading();
                else
                    connection->Close();
                Accept();
            } else if (RetryAcceptAtOnce(ec)) {
                Accept();
            } else {
                // Out of descriptors or memory: the listening socket stays readable, so
                // retrying at once would spin. Give closing connections time to free some;
                // the open ones are served meanwhile. Told once per episode, not per retry.
                if (!acceptFailing_) {
                    acceptFailing_ = true;
                    Tell("Cannot accept connections (" + ec.message() +
                         "); open connections are still served, accepting is retried every " +
                         std::to_string(kAcceptRetryDelay.count()) + " ms.");
                }
                retryTimer_.expires_after(kAcceptRetryDelay);
                retryTimer_.async_wait([this](const std::error_code& timerError) {
                    if (!timerError && acceptor_.is_open()) Accept();
                });
            }
        });
    }

    // I/O thread. A refused socket is closed here, unread, when it goes out of scope.
    bool Admit(const tcp::socket& socket)
    {
        if (allowed_.AllowsEveryone()) return true;
        std::error_code ec;
        const auto peer = socket.remote_endpoint(ec);
        if (ec) return false;  // the client has gone already
        if (allowed_.Allows(peer.address())) return true;
        const std::string client = peer.address().to_string();
        if (refusals_.ShouldTell(client, TRefusalThrottle::Clock::now()))
            Tell("Refused a connection from " + client +
                 ": not an allowed client (told at most once a minute per address).");
        return false;
    }

    void Tell(const std::string& line)
    {
        if (report_) report_(line);
    }

    void RunIo()
    {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (...) {
                // One failing completion (an allocation, say) must not end every connection.
            }
        }
    }

    asio::io_context io_;  // first member: destroyed after everything that uses it
    const unsigned workerThreads_;
    const Report report_;
    bool acceptFailing_ = false;  // I/O thread only
    TClientAllowList allowed_;  // set before the I/O thread starts
    TRefusalThrottle refusals_;  // I/O thread only
    TimeoutPolicy timeouts_;     // I/O thread only
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    tcp::acceptor acceptor_{io_};
    asio::steady_timer retryTimer_{io_};
    std::vector<char> readBuffer_ = std::vector<char>(kReadChunkBytes);  // I/O thread only
    ConnectionRegistry registry_;
    WorkerPool pool_;
    std::thread ioThread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> active_{false};
    std::atomic<int> port_{0};
};

TcpListener::TcpListener(Serve serve, unsigned workerThreads, Report report,
                         std::chrono::milliseconds timeout)
    : impl_(std::make_shared<Impl>(std::move(serve), workerThreads, std::move(report), timeout))
{
}

TcpListener::~TcpListener() = default;

void TcpListener::Start(int port, const std::string& address, TClientAllowList allowed)
{
    impl_->Start(port, address, std::move(allowed));
}

bool TcpListener::Stop() { return impl_->Stop(); }

bool TcpListener::Active() const { return impl_->Active(); }

int TcpListener::Port() const { return impl_->Port(); }
