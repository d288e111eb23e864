// The listener itself: the acceptor and its I/O thread. A connection, the registry of open
// connections, the worker pool and the time limits are units of their own.
#include "net/TcpListener.h"

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "net/Connection.h"
#include "net/ConnectionRegistry.h"
#include "net/RefusalThrottleUnit.h"
#include "net/TimeoutPolicy.h"
#include "net/WorkerPool.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAcceptRetryDelay = 100ms;
constexpr size_t kReadChunkBytes = 16 * 1024;

bool RetryAcceptAtOnce(const std::error_code& ec)
{
    // The peer gave up before we took the connection: nothing to wait for.
    return ec == asio::error::connection_aborted;
}

}  // namespace

class TcpListener::Impl {
public:
    Impl(Serve serve, unsigned workerThreads, Report report, std::chrono::milliseconds timeout,
         bool serveOnIoThread)
        : workerThreads_(workerThreads == 0 ? 1 : workerThreads),
          report_(std::move(report)),
          timeouts_(timeout, report_),
          pool_(std::move(serve), serveOnIoThread)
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

    bool Responsive(std::chrono::milliseconds within)
    {
        if (!active_) return false;
        // Shared with the posted task, which may run after this has given up waiting.
        auto ran = std::make_shared<std::promise<void>>();
        std::future<void> done = ran->get_future();
        asio::post(io_, [ran] { ran->set_value(); });
        return done.wait_for(within) == std::future_status::ready;
    }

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
                         std::chrono::milliseconds timeout, bool serveOnIoThread)
    : impl_(std::make_shared<Impl>(std::move(serve), workerThreads, std::move(report), timeout,
                                   serveOnIoThread))
{
}

TcpListener::~TcpListener() = default;

void TcpListener::Start(int port, const std::string& address, TClientAllowList allowed)
{
    impl_->Start(port, address, std::move(allowed));
}

bool TcpListener::Stop() { return impl_->Stop(); }

bool TcpListener::Active() const { return impl_->Active(); }

bool TcpListener::Responsive(std::chrono::milliseconds within) const
{
    return impl_->Responsive(within);
}

int TcpListener::Port() const { return impl_->Port(); }
