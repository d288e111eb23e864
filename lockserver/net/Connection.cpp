#include "net/Connection.h"

#include <sys/socket.h>

#include <cerrno>

#include <asio/buffer.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>
#include <stdexcept>

#include "net/ConnectionRegistry.h"
#include "net/TimeoutPolicy.h"
#include "net/Utf8.h"
#include "net/WorkerPool.h"

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// How long a served connection waits for the client to close before it is closed anyway.
constexpr auto kLingerLimit = 2000ms;

}  // namespace

Connection::Connection(tcp::socket socket, ConnectionRegistry& registry, WorkerPool& pool,
                       std::span<char> readBuffer, TimeoutPolicy& timeouts)
    : socket_(std::move(socket)),
      fd_(socket_.native_handle()),
      registry_(registry),
      pool_(pool),
      readBuffer_(readBuffer),
      timeouts_(timeouts)
{
}

void Connection::StartReading()
{
    // A client usually sends its request right after connecting: read what is there at once,
    // and wait for more only when it is not all there yet.
    ReadAvailable();
}

void Connection::Serve(const TcpListener::Serve& serve)
{
    try {
        const std::string_view bytes = framer_.Request();
        const std::string text = DecodeRequestUtf8(bytes);
        requestNotUtf8_ = text.empty() && !bytes.empty();
        serve(*this, text);
    } catch (...) {
        // A failing handler ends its own connection only.
    }
    if (!held_) Finish();
}

std::shared_ptr<RequestConnection> Connection::Hold()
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

bool Connection::ClientGone()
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

void Connection::Write(std::string_view bytes)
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

void Connection::Close()
{
    {
        std::lock_guard lock(closeMutex_);
        if (closed_) return;
        closed_ = true;
        std::error_code ignored;
        // Ends the connection even where a child process inherited the descriptor; not needed
        // once both sides have ended theirs.
        if (!bothEnded_) socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
        // A pending timer would keep the I/O thread's work (and this object) alive.
        if (timer_) timer_->cancel();
    }
    registry_.Remove(shared_from_this());
}

void Connection::Abort()
{
    std::lock_guard lock(closeMutex_);
    if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void Connection::Finish()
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

void Connection::StartTimer(std::chrono::milliseconds after, void (Connection::*onExpiry)())
{
    if (!timer_) timer_.emplace(socket_.get_executor());
    timer_->expires_after(after);
    timer_->async_wait([self = shared_from_this(), phase = phase_, onExpiry](const std::error_code& ec) {
        if (!ec && self->phase_ == phase && !self->IsClosed()) ((*self).*onExpiry)();
    });
}

bool Connection::IsClosed()
{
    std::lock_guard lock(closeMutex_);
    return closed_;
}

std::string Connection::PeerAddress() const
{
    std::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    return ec ? std::string("an unknown address") : peer.address().to_string();
}

void Connection::OnRequestTimeout()
{
    timeouts_.TellRequestTimeout(PeerAddress());
    Close();
}

void Connection::SendRest()
{
    phase_ = Phase::Sending;
    if (timeouts_.On()) StartTimer(timeouts_.Limit(), &Connection::OnAnswerTimeout);
    asio::async_write(socket_, asio::buffer(unsent_),
                      [self = shared_from_this()](const std::error_code& ec, size_t) { self->OnSent(ec); });
}

void Connection::OnSent(const std::error_code& ec)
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

void Connection::OnAnswerTimeout()
{
    timeouts_.TellAnswerTimeout(PeerAddress());
    Close();
}

void Connection::Linger()
{
    phase_ = Phase::Lingering;
    // A client that has taken its answer has often closed by now: one read finds that out
    // and spares the timer and the wait (four system calls); otherwise it costs one.
    if (DiscardOrEnd()) return;
    StartTimer(kLingerLimit, &Connection::EndLinger);
    WaitToDiscard();
}

bool Connection::DiscardOrEnd()
{
    // Bounded: a client that keeps sending must not hold the I/O thread.
    for (int round = 0; round < 16; ++round) {
        const ssize_t n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        bothEnded_ = n == 0;
        EndLinger();  // the client has closed (end of stream) or the connection failed
        return true;
    }
    return false;
}

void Connection::WaitToDiscard()
{
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& ec) {
                           self->OnDiscardable(ec);
                       });
}

void Connection::OnDiscardable(const std::error_code& waitError)
{
    if (waitError) {
        EndLinger();
        return;
    }
    if (!DiscardOrEnd()) WaitToDiscard();
}

void Connection::EndLinger()
{
    Close();
}

void Connection::WaitForData()
{
    // The request's time runs from the first wait: a request read at once needs no timer.
    if (!requestTimerStarted_ && timeouts_.On()) {
        requestTimerStarted_ = true;
        StartTimer(timeouts_.Limit(), &Connection::OnRequestTimeout);
    }
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this()](const std::error_code& ec) {
                           self->OnReadable(ec);
                       });
}

void Connection::OnReadable(const std::error_code& waitError)
{
    if (waitError) {
        Close();
        return;
    }
    ReadAvailable();
}

void Connection::ReadAvailable()
{
    // Every read and write of ours says that it must not wait, whatever mode the socket is in
    // (asio makes it non-blocking at its first wait; a request read at once never needs one).
    const ssize_t n = ::recv(fd_, readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        WaitForData();
        return;
    }
    if (n <= 0) {  // end of stream included: no request, no handler
        Close();
        return;
    }
    const RequestFramer::State state =
        framer_.Feed(std::string_view(readBuffer_.data(), static_cast<size_t>(n)));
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
    pool_.Dispatch(shared_from_this());
}
