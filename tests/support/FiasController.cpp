#include "support/FiasController.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

constexpr char kStx = '\x02';
constexpr char kEtx = '\x03';
// How long Send, Reset and Close wait for the controller's thread.
constexpr auto kCommandTimeout = std::chrono::seconds(5);

// OpenSSL's queued errors as one line, the queue emptied.
std::string SslErrors()
{
    std::string text;
    while (const unsigned long e = ERR_get_error()) {
        char line[256];
        ERR_error_string_n(e, line, sizeof line);
        text += (text.empty() ? "" : "; ") + std::string(line);
    }
    return text;
}

}  // namespace

struct FiasController::SslContext {
    // Ctx may be null here; the controller's constructor checks it before use, and SSL_CTX_free
    // accepts null.
    SSL_CTX* Ctx = SSL_CTX_new(TLS_server_method());
    ~SslContext() { SSL_CTX_free(Ctx); }
};

// What the test sees of one connection. Guarded by the controller's mutex.
struct FiasController::Connection {
    enum class Ask { None, Close, Reset };

    Clock::time_point ConnectedAt;
    std::string Bytes;                     // everything the client sent
    std::vector<std::string> Records;      // the frames' texts
    std::vector<Clock::time_point> Times;  // when each frame's ETX arrived
    // Receive only advances this index and removes nothing from Records, so Received still returns
    // the full history.
    size_t Next = 0;                       // the record Receive returns next
    bool InFrame = false;
    std::string Frame;
    std::string Out;           // bytes the socket has not taken yet
    Ask Asked = Ask::None;     // Close or Reset, until the thread did it
    bool Deaf = false;         // StopReading: the socket is not read
    bool ClosedByUs = false;   // Close or Reset called: nothing more is sent
    bool Ended = false;        // our socket is closed: nothing more comes
    bool PeerClosed = false;   // the client closed or reset its end

    // Frame state outlives the call, so a record may arrive in pieces: STX and "LA|" in one read,
    // the rest and ETX in the next, give one record. Bytes outside a frame are kept in Bytes
    // alone, and an ETX without an STX before it is ignored.
    void Feed(const char* bytes, size_t size, Clock::time_point now)
    {
        Bytes.append(bytes, size);
        for (size_t i = 0; i < size; ++i) {
            const char c = bytes[i];
            if (c == kStx) {
                // A frame cut short by the next one is dropped, as a controller resynchronises.
                InFrame = true;
                Frame.clear();
            } else if (c == kEtx && InFrame) {
                Records.push_back(Frame);
                // Times and Records grow together, so index i in one belongs to index i in the
                // other. Frames completed by the same read share one time.
                Times.push_back(now);
                InFrame = false;
            } else if (InFrame) {
                Frame += c;
            }
        }
    }
};

// One accepted socket; only the controller's thread touches it.
struct FiasController::Link {
    int Fd = -1;
    SSL* Ssl = nullptr;
    bool Handshaking = false;  // TLS handshake not yet done
    bool WantWrite = false;    // OpenSSL waits for the socket to take bytes
    std::shared_ptr<Connection> Conn;

    ~Link() { Shut(false); }
    bool Done() const { return Fd < 0; }
    // Closes the socket, with a reset when asked; close_notify is Close's to send.
    void Shut(bool reset)
    {
        // Makes a second call harmless, which the destructor relies on after an earlier Shut.
        if (Fd < 0) return;
        if (reset) {
            // Lingering for zero seconds makes close drop unsent data and send a reset instead of
            // the normal end of stream.
            linger l{1, 0};
            ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not
        // close it and the close below is still needed.
        if (Ssl) SSL_free(Ssl);
        Ssl = nullptr;
        ::close(Fd);
        Fd = -1;
        Conn->Ended = true;
    }
};

FiasController::FiasController(std::optional<FiasTls> tls, int port)
{
    // OpenSSL writes to the socket without MSG_NOSIGNAL; a client gone must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    if (tls) {
        ssl_ = std::make_unique<SslContext>();
        SSL_CTX* ctx = ssl_->Ctx;
        // The list of CA names belongs to this function until SSL_CTX_set_client_CA_list takes it
        // over; the failure path therefore has to free it.
        STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls->CaFile.c_str());
        if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
            SSL_CTX_use_certificate_chain_file(ctx, tls->CertFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, tls->KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1 ||
            SSL_CTX_load_verify_locations(ctx, tls->CaFile.c_str(), nullptr) != 1 || !names) {
            if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
            throw std::runtime_error("controller certificates: " + SslErrors());
        }
        SSL_CTX_set_client_CA_list(ctx, names);
        // A client without a certificate, or with one that does not lead to CaFile, fails the
        // handshake and is counted in tlsFailures_.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        // Non-blocking writes resume with what is left of the buffer, which moves as it shrinks.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    const int one = 1;
    // Lets a new controller bind a fixed port again while connections of an earlier one are still
    // in TIME_WAIT.
    if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (listenFd_ < 0 || wakeFd_ < 0 ||
        ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 8) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // A throwing constructor gets no destructor call, so the descriptors are closed by hand.
        if (listenFd_ >= 0) ::close(listenFd_);
        if (wakeFd_ >= 0) ::close(wakeFd_);
        throw std::runtime_error("controller cannot listen on 127.0.0.1");
    }
    // Read back from the socket, because with port 0 the kernel picks a free one.
    port_ = ntohs(addr.sin_port);
    // Started last, since Run uses the descriptors and the TLS context from its first pass.
    thread_ = std::thread([this] { Run(); });
}

// The order matters: stop_ is set under the lock, Wake ends a poll that has no timeout, and only
// after the join can links_ be cleared and the descriptors closed without the thread using them.
FiasController::~FiasController()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    links_.clear();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void FiasController::Wake()
{
    const uint64_t one = 1;
    // The eventfd keeps a count, so a wake sent before the thread reaches poll is not lost, and
    // several in a row merge into one. A full counter would refuse the write, but then the
    // descriptor is readable anyway.
    ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
    (void)ignored;
}

// Each pass carries out the test's requests, builds the poll set from the resulting state, waits,
// then handles what became ready. The mutex is held for all of it except the poll, so the test's
// calls get in only while the thread waits.
void FiasController::Run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        for (auto& link : links_) Apply(*link);
        // Closed links are removed only here. Handling events may close a link, even another one
        // than the one being served, and erasing it at once would shift the positions that fds
        // relies on.
        std::erase_if(links_, [](const std::unique_ptr<Link>& link) { return link->Done(); });

        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}};
        for (const auto& link : links_) {
            // POLLOUT is asked for only when there is something to write; a socket with free
            // buffer space is reported writable straight away, and the loop would spin.
            const bool output = link->WantWrite || (!link->Handshaking && !link->Conn->Out.empty());
            // A deaf link is not polled for input, so what the client sends piles up in the socket
            // buffers. A handshake needs input regardless.
            const bool input = link->Handshaking || !link->Conn->Deaf;
            fds.push_back({link->Fd, static_cast<short>((input ? POLLIN : 0) | (output ? POLLOUT : 0)), 0});
        }
        lock.unlock();
        ::poll(fds.data(), fds.size(), -1);
        lock.lock();

        if (fds[0].revents) {
            // Reading resets the count to zero; otherwise the next poll would return immediately.
            uint64_t count = 0;
            ssize_t ignored = ::read(wakeFd_, &count, sizeof count);
            (void)ignored;
        }
        // The links polled keep their places: new ones are only appended below.
        for (size_t i = 2; i < fds.size(); ++i)
            if (fds[i].revents) Service(*links_[i - 2]);
        // Comes after the links were served, since appending earlier would put entries in links_
        // that have no slot in fds.
        if (fds[1].revents) AcceptNew();
    }
}

// Takes every waiting connection until accept4 fails, normally because none is left. The connect
// time is recorded before any TLS handshake, so connections whose handshake later fails count as
// well.
void FiasController::AcceptNew()
{
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        auto link = std::make_unique<Link>();
        link->Fd = fd;
        link->Conn = std::make_shared<Connection>();
        link->Conn->ConnectedAt = Clock::now();
        connectTimes_.push_back(link->Conn->ConnectedAt);
        changed_.notify_all();
        if (ssl_) {
            link->Ssl = SSL_new(ssl_->Ctx);
            SSL_set_fd(link->Ssl, fd);
            SSL_set_accept_state(link->Ssl);
            link->Handshaking = true;
            links_.push_back(std::move(link));
            Service(*links_.back());  // the client may have sent its hello already
        } else {
            links_.push_back(std::move(link));
            Established(*links_.back());
        }
    }
}

void FiasController::Service(Link& link)
{
    if (link.Done()) return;
    // Cleared before each attempt; the OpenSSL calls below set it again if they are still blocked
    // on output.
    link.WantWrite = false;
    if (link.Handshaking) {
        // SSL_get_error looks at the thread's error queue as well as the return value, so an old
        // entry could turn a plain "try again" into a failure. The read and write loops clear it
        // for the same reason.
        ERR_clear_error();
        const int r = SSL_do_handshake(link.Ssl);
        if (r == 1) {
            link.Handshaking = false;
            Established(link);
        } else {
            const int error = SSL_get_error(link.Ssl, r);
            if (error == SSL_ERROR_WANT_WRITE) link.WantWrite = true;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
            std::string why = SslErrors();
            // Has to be read before Shut, which frees the SSL object.
            const long verify = SSL_get_verify_result(link.Ssl);
            if (verify != X509_V_OK) why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            lastTlsError_ = why.empty() ? "the client ended the handshake" : why;
            ++tlsFailures_;
            link.Shut(false);
            changed_.notify_all();
        }
        return;
    }
    ReadFrom(link);
    WriteTo(link);
}

// Called once per link, right after accept for plain TCP and after the handshake for TLS. A client
// still in its handshake replaces nobody and is not replaced. The connection pushed out becomes
// Ended but not PeerClosed, so ClientClosed does not take it for the client's doing.
void FiasController::Established(Link& link)
{
    // One client at a time: the newcomer replaces whoever was connected.
    for (auto& other : links_)
        if (other.get() != &link && !other->Handshaking && !other->Done()) other->Shut(false);
    // Only offers the connection: the test's calls stay on the old one until Accept makes it
    // current_.
    newest_ = link.Conn;
    changed_.notify_all();
    ReadFrom(link);  // records sent with the handshake are already in OpenSSL's buffer
}

// Reads until the socket would block rather than once per poll. With TLS this is required: bytes
// OpenSSL has already taken from the socket no longer make it readable, so a record left there
// would wait for the next network traffic.
void FiasController::ReadFrom(Link& link)
{
    char buffer[4096];
    while (!link.Done() && !link.Conn->Deaf) {
        ERR_clear_error();
        const ssize_t n = link.Ssl ? SSL_read(link.Ssl, buffer, sizeof buffer)
                                   : ::recv(link.Fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            link.Conn->Feed(buffer, static_cast<size_t>(n), Clock::now());
            changed_.notify_all();
            continue;
        }
        if (link.Ssl) {
            const int error = SSL_get_error(link.Ssl, static_cast<int>(n));
            if (error == SSL_ERROR_WANT_WRITE) link.WantWrite = true;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (errno == EAGAIN) return;
            continue;
        }
        // End of stream, close_notify or a reset: the client has gone.
        link.Conn->PeerClosed = true;
        // Shut sets Ended, so a Receive waiting for a record returns instead of using up its
        // timeout.
        link.Shut(false);
        changed_.notify_all();
    }
}

// Sends as much of Out as the socket takes and keeps the rest: of 10 bytes with 4 accepted, 6
// stay, and Run then asks for POLLOUT to continue. Any failure other than a blocked socket is
// treated as the client having gone.
void FiasController::WriteTo(Link& link)
{
    std::string& out = link.Conn->Out;
    while (!link.Done() && !out.empty()) {
        ERR_clear_error();
        const ssize_t n = link.Ssl ? SSL_write(link.Ssl, out.data(), static_cast<int>(out.size()))
                                   : ::send(link.Fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (link.Ssl) {
            const int error = SSL_get_error(link.Ssl, static_cast<int>(n));
            if (error == SSL_ERROR_WANT_WRITE) link.WantWrite = true;
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (errno == EAGAIN) return;
            continue;
        }
        link.Conn->PeerClosed = true;
        link.Shut(false);
    }
    // Wakes SendRaw, which waits for Out to become empty or the connection to end.
    changed_.notify_all();
}

// Carries out on the controller's thread what the test asked for. A reset drops whatever is still
// in Out. A close first tries to send Out, then ends only our sending side, so the link stays
// readable and the client's own close can still be seen as PeerClosed.
void FiasController::Apply(Link& link)
{
    if (link.Done()) return;
    Connection& conn = *link.Conn;
    if (conn.Asked == Connection::Ask::Reset) {
        link.Shut(true);
    } else if (conn.Asked == Connection::Ask::Close) {
        WriteTo(link);
        if (link.Ssl) SSL_shutdown(link.Ssl);  // sends close_notify; the client's is not awaited
        ::shutdown(link.Fd, SHUT_WR);
    } else if (!link.Handshaking) {
        WriteTo(link);
    }
    if (conn.Asked != Connection::Ask::None) {
        // Clearing the request is the signal End waits for, so it comes after the socket work.
        conn.Asked = Connection::Ask::None;
        changed_.notify_all();
    }
}

bool FiasController::Accept(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    // True only for a connection other than the current one. If two clients connected since the
    // last call, only the later is seen; on a timeout current_ stays as it was.
    if (!changed_.wait_for(lock, timeout, [&] { return newest_ && newest_ != current_; })) return false;
    current_ = newest_;
    return true;
}

bool FiasController::Send(const std::string& record)
{
    bool lineEnd = false;
    {
        std::lock_guard lock(mutex_);
        // Copied in a scope of its own, because SendRaw locks mutex_ itself.
        lineEnd = lineEndInFrames_;
    }
    // With line ends on, the record "LA|" goes out as STX, "LA|", CR, LF, ETX; with them off, as
    // STX, "LA|", ETX.
    return SendRaw(kStx + record + (lineEnd ? "\r\n" : "") + kEtx);
}

void FiasController::LineEndInFrames(bool on)
{
    std::lock_guard lock(mutex_);
    lineEndInFrames_ = on;
}

void FiasController::StopReading()
{
    std::lock_guard lock(mutex_);
    if (current_) current_->Deaf = true;
    // Without the wake the thread would stay in a poll that still asks for input under the old
    // setting.
    Wake();
}

void FiasController::ResumeReading()
{
    std::lock_guard lock(mutex_);
    if (current_) current_->Deaf = false;
    Wake();
}

bool FiasController::SendRaw(const std::string& bytes)
{
    std::unique_lock lock(mutex_);
    // The shared pointer keeps the connection alive during the wait, which releases the mutex:
    // meanwhile the thread may drop the link and another Accept may change current_.
    const std::shared_ptr<Connection> conn = current_;
    if (!conn || conn->Ended || conn->ClosedByUs) return false;
    conn->Out += bytes;
    Wake();
    changed_.wait_for(lock, kCommandTimeout, [&] { return conn->Out.empty() || conn->Ended; });
    // True means the socket took all the bytes, not that the client has read them. After a timeout
    // the rest stays in Out and may still be sent later.
    return conn->Out.empty();
}

void FiasController::End(bool reset)
{
    std::unique_lock lock(mutex_);
    const std::shared_ptr<Connection> conn = current_;
    if (!conn || conn->Ended) return;
    conn->Asked = reset ? Connection::Ask::Reset : Connection::Ask::Close;
    // Set at once, so a later SendRaw is refused even before the thread has acted on the request.
    conn->ClosedByUs = true;
    Wake();
    changed_.wait_for(lock, kCommandTimeout, [&] { return conn->Asked == Connection::Ask::None; });
}

void FiasController::Reset() { End(true); }
void FiasController::Close() { End(false); }

// Records that arrived before the connection ended are still handed out one by one; nothing is
// returned on a timeout, or when the connection has ended and all were taken.
std::optional<std::string> FiasController::Receive(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    const std::shared_ptr<Connection> conn = current_;
    if (!conn) return std::nullopt;
    changed_.wait_for(lock, timeout, [&] { return conn->Next < conn->Records.size() || conn->Ended; });
    if (conn->Next == conn->Records.size()) return std::nullopt;
    return conn->Records[conn->Next++];
}

// Records of other types met on the way are consumed, though Received still lists them. The type
// must have two characters, since three are compared: "LA" becomes "LA|" and matches "LA|DA...".
// One deadline covers the whole search.
std::optional<std::string> FiasController::ReceiveType(const std::string& type,
                                                       std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Clamped to zero once the deadline has passed, so a record that is already there is still
        // returned.
        std::optional<std::string> record = Receive(std::max(left, std::chrono::milliseconds(0)));
        if (!record || record->compare(0, 3, type + "|") == 0) return record;
    }
}

// Runs the link start from the controller's side: sends LS, takes the client's LD, LR and LA
// records, then sends LC if a timeout was given, and LA. An empty result means success, anything
// else says which step failed. The timeout limits the waits for records as a whole; each Send has
// its own limit.
std::string FiasController::Handshake(std::chrono::milliseconds timeout,
                                      std::optional<int> doorLockTimeoutSeconds)
{
    const auto deadline = Clock::now() + timeout;
    auto next = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return Receive(std::max(left, std::chrono::milliseconds(0)));
    };
    if (!Send("LS|" + FiasStamp())) return "no open connection to send LS on";
    const std::string taken = TakeDescription(next);
    if (!taken.empty()) return taken;
    // With 30 the record reads "LC|A060;30|" followed by the date and time fields.
    if (doorLockTimeoutSeconds &&
        !Send("LC|A060;" + std::to_string(*doorLockTimeoutSeconds) + "|" + FiasStamp()))
        return "could not send LC";
    if (!Send("LA|" + FiasStamp())) return "could not send LA";
    return "";
}

// The counterpart of Handshake for when the client speaks first: its LS must be the next record
// not yet taken. The answer is passed without its closing bar, so "LS" goes out as
// "LS|DA...|TI...|".
std::string FiasController::AnswerClientsStart(const std::string& answer, bool sendAlive,
                                               std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    auto next = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return Receive(std::max(left, std::chrono::milliseconds(0)));
    };
    const std::optional<std::string> start = next();
    if (!start || start->substr(0, 3) != "LS|") return "the client's LS expected";
    if (!Send(answer + "|" + FiasStamp())) return "could not answer the client's LS";
    const std::string taken = TakeDescription(next);
    if (!taken.empty()) return taken;
    if (sendAlive && !Send("LA|" + FiasStamp())) return "could not send LA";
    return "";
}

// Expects one LD, at least one LR, then LA, with nothing else in between. Records come through the
// caller's function, so they count against the caller's deadline. A failure message lists every
// record received on the connection, including those taken earlier.
std::string FiasController::TakeDescription(const std::function<std::optional<std::string>()>& next)
{
    auto type = [](const std::string& record) { return record.substr(0, 3); };
    auto seen = [&] {
        std::string text;
        for (const std::string& record : Received()) text += "\n  " + record;
        return text.empty() ? std::string(" (no records)") : ":" + text;
    };
    const std::optional<std::string> description = next();
    if (!description || type(*description) != "LD|") return "LD expected after LS" + seen();
    // A missing IF field fails too, because an empty optional is unequal to "DL".
    if (FiasField(*description, "IF") != "DL") return "LD without IFDL" + seen();
    int linkRecords = 0;
    for (;;) {
        const std::optional<std::string> record = next();
        if (record && type(*record) == "LR|") {
            ++linkRecords;
        } else if (record && type(*record) == "LA|" && linkRecords > 0) {
            break;
        } else {
            return (linkRecords == 0 ? "LR expected after LD" : "LR or LA expected") + seen();
        }
    }
    return "";
}

// Reports the client's side going away, noticed through a read or a failed write; Reset on our
// side ends the connection without setting PeerClosed. False without an accepted connection.
bool FiasController::ClientClosed(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    const std::shared_ptr<Connection> conn = current_;
    return conn && changed_.wait_for(lock, timeout, [&] { return conn->PeerClosed; });
}

std::vector<std::string> FiasController::Received() const
{
    std::lock_guard lock(mutex_);
    return current_ ? current_->Records : std::vector<std::string>{};
}

std::vector<FiasController::Clock::time_point> FiasController::ReceivedTimes() const
{
    std::lock_guard lock(mutex_);
    return current_ ? current_->Times : std::vector<Clock::time_point>{};
}

std::string FiasController::ReceivedBytes() const
{
    std::lock_guard lock(mutex_);
    return current_ ? current_->Bytes : std::string();
}

FiasController::Clock::time_point FiasController::ConnectedAt() const
{
    std::lock_guard lock(mutex_);
    return current_ ? current_->ConnectedAt : Clock::time_point{};
}

// Counts each socket accepted since the start, current or not, while the Received functions look
// only at the connection Accept chose.
int FiasController::Connections() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(connectTimes_.size());
}

std::vector<FiasController::Clock::time_point> FiasController::ConnectTimes() const
{
    std::lock_guard lock(mutex_);
    return connectTimes_;
}

bool FiasController::AwaitConnections(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return static_cast<int>(connectTimes_.size()) >= count; });
}

int FiasController::TlsFailures() const
{
    std::lock_guard lock(mutex_);
    return tlsFailures_;
}

std::string FiasController::LastTlsError() const
{
    std::lock_guard lock(mutex_);
    return lastTlsError_;
}

// The count is never reset, so after a first failure this returns true at once; compare
// TlsFailures to notice a further one.
bool FiasController::AwaitTlsFailure(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return tlsFailures_ > 0; });
}

// Looks past the three-character type prefix and walks the fields between bars. For
// "LD|DA261215|IFDL|" and "IF", the field at 3 to 11 does not match, the one at 12 to 16 does, and
// "DL" is returned. A field without a value gives an empty string rather than nothing, the first
// of several equal ids wins, and the last field may lack its closing bar.
std::optional<std::string> FiasField(const std::string& record, const std::string& id)
{
    if (record.size() < 3 || record[2] != '|') return std::nullopt;
    for (size_t at = 3; at < record.size();) {
        size_t end = record.find('|', at);
        if (end == std::string::npos) end = record.size();
        if (end - at >= 2 && record.compare(at, 2, id) == 0) return record.substr(at + 2, end - at - 2);
        at = end + 1;
    }
    return std::nullopt;
}

// Local time as two fields: 5 March 2026, 09:07:02 gives "DA260305|TI090702|". tm_year counts from
// 1900, so 126 % 100 is 26, and tm_mon starts at 0. The text ends in a bar, so callers add none.
std::string FiasStamp()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::snprintf(text, sizeof text, "DA%02d%02d%02d|TI%02d%02d%02d|", local.tm_year % 100, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

namespace {

// The extensions of each kind of certificate, and a request section so that openssl reads
// no system configuration.
constexpr const char* kOpenSslConfig = R"(
[req]
distinguished_name = name
[name]
[ca]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";

void OpenSsl(std::vector<std::string> args)
{
    const ProcessResult r = RunProgram("/usr/bin/openssl", args, "", {}, 30000);
    if (r.exitCode != 0) throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

// A new EC P-256 key at keyFile, mode 0600, and a request for `subject` signed with it.
void NewKey(const std::string& config, const std::string& keyFile, const std::string& subject,
            const std::vector<std::string>& more)
{
    // -nodes leaves the key unencrypted, so it loads without a passphrase. What `more` adds
    // decides the output: only "-out" gives a signing request, while "-x509" makes a self-signed
    // certificate, as used for the CAs.
    std::vector<std::string> args{"req",     "-config", config,   "-new",   "-newkey", "ec",
                                  "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",  "-keyout",
                                  keyFile,   "-subj",   subject};
    args.insert(args.end(), more.begin(), more.end());
    OpenSsl(args);
    std::filesystem::permissions(keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
}

// A certificate at `certFile` for the key `name`.key, signed by the CA, with the extensions of
// `kind`.
void Issue(const std::string& folder, const std::string& config, const std::string& caName,
           const std::string& name, const std::string& subject, const std::string& kind, int serial)
{
    const std::string request = folder + name + ".csr";
    NewKey(config, folder + name + ".key", subject, {"-out", request});
    // The extensions come from the config section named by `kind`, not from the request. The
    // serial number is given outright, so openssl needs no serial file, but it must differ among
    // the certificates of one CA.
    OpenSsl({"x509", "-req", "-in", request, "-CA", folder + caName + ".pem", "-CAkey",
             folder + caName + ".key", "-set_serial", std::to_string(serial), "-days", "7",
             "-extfile", config, "-extensions", kind, "-out", folder + name + ".pem"});
    std::filesystem::remove(request);
}

}  // namespace

FiasTestCertificates MakeFiasTestCertificates(const std::string& folder)
{
    // Joining with an empty name adds a trailing separator unless there is one, so "/tmp/x"
    // becomes "/tmp/x/" and file names can simply be appended.
    const std::string dir = (std::filesystem::path(folder) / "").string();
    const std::string config = dir + "openssl.cnf";
    WriteFileBytes(config, kOpenSslConfig);
    for (const std::string ca : {"ca", "wrong-ca"}) {
        // The first round writes server.pem and client.pem, the second wrong-server.pem and
        // wrong-client.pem. Both rounds use the same subjects and extensions for these, so a wrong
        // certificate is turned down for its issuer and not for its name or purpose.
        const std::string prefix = ca == "ca" ? "" : "wrong-";
        NewKey(config, dir + ca + ".key", "/CN=lockserver test " + ca,
               {"-x509", "-days", "7", "-extensions", "ca", "-out", dir + ca + ".pem"});
        // The CA must exist before this, as its key signs here. Serials 2 and 3 repeat under the
        // second CA, which is allowed because they need to be unique only per issuer.
        Issue(dir, config, ca, prefix + "server", "/CN=127.0.0.1", "server", 2);
        Issue(dir, config, ca, prefix + "client", "/CN=lockserver test client", "client", 3);
    }
    FiasTestCertificates c;
    c.CaFile = dir + "ca.pem";
    c.ServerCert = dir + "server.pem";
    c.ServerKey = dir + "server.key";
    c.ClientCert = dir + "client.pem";
    c.ClientKey = dir + "client.key";
    c.WrongCaFile = dir + "wrong-ca.pem";
    c.WrongServerCert = dir + "wrong-server.pem";
    c.WrongServerKey = dir + "wrong-server.key";
    c.WrongClientCert = dir + "wrong-client.pem";
    c.WrongClientKey = dir + "wrong-client.key";
    return c;
}
