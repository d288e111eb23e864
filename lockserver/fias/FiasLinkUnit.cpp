#include "fias/FiasLinkUnit.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/ssl.hpp>

#include "fias/FiasLinkModuleUnit.h"
#include "platform/CodePage.h"
#include "platform/DateTime.h"
#include "service/LinkStatusUnit.h"
#include "service/LogFileUnit.h"

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::seconds kFirstBackOff{1};
constexpr std::chrono::seconds kLastBackOff{30};

// A link record with today's date and time.
TFiasRecord Stamped(const std::string& type) { return StampedNow(TFiasRecord(type)); }

// The records we take and send, each with the fields we read or write, so that the controller
// knows what to send us (without them it never brings the link up).
std::vector<TFiasRecord> LinkRecords()
{
    const std::pair<const char*, const char*> described[] = {
        {"KR", "KCKTRNWSDATIGAGDDTG#GNKOSIID"},
        {"KD", "KCRNWSDATIG#SIID"},
        {"KA", "ASCTKCWSDATIG#"},
        {"KZ", "KCWSDATIASCTRNGNG#GDDTKOSI"},
    };
    std::vector<TFiasRecord> records;
    for (const auto& [type, fields] : described) records.push_back(TFiasRecord("LR").Add("RI", type).Add("FL", fields));
    return records;
}

bool IsLinkRecord(const std::string& type)
{
    static const char* const kTypes[] = {"LS", "LA", "LE", "LD", "LR", "LC", "DS", "DE", "DR"};
    return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// The door-lock timeout of an LC's A0, "EFT;DLS" in seconds; 0 when it holds none.
int DoorLockSecondsOf(const TFiasRecord& record)
{
    const std::string value = record.Get("A0");
    const auto semicolon = value.find(';');
    if (semicolon == std::string::npos) return 0;
    const std::string digits = value.substr(semicolon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    return std::stoi(digits);
}

bool IsAddress(const std::string& host)
{
    std::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// One connection to the controller and what belongs to it alone: its stream, its partial
// frame, its queue of records to send, its timers. Used on the link's thread, except for the
// two atomics and the way back that exchanges use.
class TFiasLink::Connection final : public TFiasExchange::Connection,
                                    public std::enable_shared_from_this<TFiasLink::Connection> {
public:
    Connection(std::weak_ptr<TFiasLink::Impl> link, asio::io_context& io, asio::ssl::context& ssl)
        : Link(std::move(link)), Stream(io, ssl), Timer(io), AliveTimer(io)
    {
    }

    // The way back, from any thread.
    void Answer(const TFiasRecord& record) override;
    bool Gone() const override { return Ended; }
    std::chrono::seconds DoorLockTimeout() const override { return std::chrono::seconds(DoorLockSeconds.load()); }

    // Weak: the link's pending work holds its connections, which must not hold the link.
    const std::weak_ptr<TFiasLink::Impl> Link;
    asio::ssl::stream<tcp::socket> Stream;
    asio::steady_timer Timer;       // connecting, the first word, the wait for a leaving LE
    asio::steady_timer AliveTimer;  // silence, then the wait for the answer to our LS
    std::array<char, 4096> Buffer{};
    TFiasFramer Framer;
    std::deque<std::string> Outbox;
    bool Writing = false;
    bool Open = false;        // connected (and through the TLS handshake)
    bool HeardAny = false;    // a record came on it
    bool Up = false;          // the controller's LA came
    bool AwaitingAnswer = false;
    bool Leaving = false;     // we sent LE for a stop
    std::string CloseAfterWrites;  // set: end with this reason once the queue is written
    std::string VerifyFailure;
    std::atomic<bool> Ended{false};
    std::atomic<int> DoorLockSeconds{0};
};

class TFiasLink::Impl : public std::enable_shared_from_this<TFiasLink::Impl> {
public:
    using Connection = TFiasLink::Connection;

    Impl(TFiasLinkSettings settings, const TCodePage& codePage, TLogFile& log, TLinkStatus& status,
         Receive receive)
        : settings_(std::move(settings)),
          peer_(PeerOf(settings_)),
          codePage_(codePage),
          log_(log),
          status_(status),
          receive_(std::move(receive))
    {
        if (settings_.Tls) PrepareTls();
    }

    static std::string PeerOf(const TFiasLinkSettings& settings)
    {
        const bool v6 = settings.Host.find(':') != std::string::npos;
        return (v6 ? "[" + settings.Host + "]" : settings.Host) + ":" + std::to_string(settings.Port);
    }

    void Start()
    {
        // Before anybody watching can see the state it had before.
        status_.Set(TLinkStatus::State::Connecting, peer_);
        asio::post(io_, [self = shared_from_this()] { self->Connect(); });
        thread_ = std::thread([this] { Run(); });
    }

    void Stop()
    {
        if (!thread_.joinable()) return;
        std::promise<void> ended;
        std::future<void> done = ended.get_future();
        asio::post(io_, [this, &ended] { BeginStop(ended); });
        // Bounded even when the loop is stuck somewhere: a stop must end.
        done.wait_for(settings_.LeaveWait + std::chrono::seconds(1));
        io_.stop();
        thread_.join();
    }

    const std::string& Peer() const { return peer_; }

    // Any thread: queues the answer for the connection's thread.
    void Answer(const std::shared_ptr<Connection>& connection, const TFiasRecord& record)
    {
        asio::post(io_, [this, connection, record] {
            if (connection->Ended) {
                Log("FIAS未发送(连接已断开): " + Readable(FormatFiasRecord(record)));
                return;
            }
            Send(connection, record);
        });
    }

private:
    void PrepareTls()
    {
        try {
            ssl_.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1);
            ssl_.set_verify_mode(asio::ssl::verify_peer);
            // An encrypted key must fail to load, not ask for its pass phrase on a terminal.
            ssl_.set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("FiasOption Tls: ") + e.what());
        }
        const auto use = [](const std::string& key, const std::string& file, const auto& load) {
            try {
                load();
            } catch (const std::exception& e) {
                throw std::runtime_error("FiasOption " + key + " " + file + " cannot be used: " + e.what());
            }
        };
        use("TlsCaFile", settings_.CaFile, [&] { ssl_.load_verify_file(settings_.CaFile); });
        use("TlsCertFile", settings_.CertFile, [&] { ssl_.use_certificate_chain_file(settings_.CertFile); });
        use("TlsKeyFile", settings_.KeyFile,
            [&] { ssl_.use_private_key_file(settings_.KeyFile, asio::ssl::context::pem); });
    }

    void Run()
    {
        for (;;) {
            try {
                io_.run();
                return;
            } catch (const std::exception& e) {
                Log(std::string("FIAS内部错误: ") + e.what());
            } catch (...) {
                Log("FIAS内部错误");
            }
        }
    }

    void Log(const std::string& line) { log_.WriteLog(line); }
    std::string Readable(const std::string& wire) const { return TLogFile::OutsideText(codePage_.ToUtf8(wire)); }

    // Starts one connection: resolve, connect, TLS handshake, all within ConnectWait.
    void Connect()
    {
        if (stopping_) return;
        if (!runLogged_) {
            runLogged_ = true;
            Log("FIAS正在连接 " + peer_ + (settings_.Tls ? " (TLS)" : ""));
        }
        status_.Set(TLinkStatus::State::Connecting, peer_);
        auto connection = std::make_shared<Connection>(shared_from_this(), io_, ssl_);
        current_ = connection;
        connection->Timer.expires_after(settings_.ConnectWait);
        connection->Timer.async_wait([this, connection](const std::error_code& ec) {
            if (ec || connection->Open || connection->Ended) return;
            connectTimedOut_ = true;
            std::error_code ignored;
            resolver_.cancel();
            connection->Stream.lowest_layer().close(ignored);
        });
        connectTimedOut_ = false;
        resolver_.async_resolve(settings_.Host, std::to_string(settings_.Port),
                                [this, connection](const std::error_code& ec, tcp::resolver::results_type found) {
                                    if (connection->Ended) return;
                                    if (ec) return Failed(connection, "cannot resolve " + settings_.Host + ": " + Reason(ec));
                                    asio::async_connect(connection->Stream.lowest_layer(), found,
                                                        [this, connection](const std::error_code& error, const tcp::endpoint&) {
                                                            Connected(connection, error);
                                                        });
                                });
    }

    std::string Reason(const std::error_code& ec) const
    {
        return connectTimedOut_ ? "no answer within " + std::to_string(settings_.ConnectWait.count() / 1000) + " s"
                                : ec.message();
    }

    void Connected(const std::shared_ptr<Connection>& connection, const std::error_code& ec)
    {
        if (connection->Ended) return;
        if (ec) return Failed(connection, Reason(ec));
        std::error_code ignored;
        connection->Stream.lowest_layer().set_option(tcp::no_delay(true), ignored);
        connection->Stream.lowest_layer().set_option(asio::socket_base::keep_alive(true), ignored);
        if (!settings_.Tls) return Opened(connection);
        SSL* ssl = connection->Stream.native_handle();
        // The name the controller's certificate is for (SNI); what SSL_set_tlsext_host_name does.
        if (!IsAddress(settings_.Host))
            SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                     const_cast<char*>(settings_.Host.c_str()));
        connection->Stream.set_verify_mode(asio::ssl::verify_peer);
        // Raw pointer: the stream that holds the callback lives inside the connection.
        Connection* raw = connection.get();
        connection->Stream.set_verify_callback(
            [raw, check = asio::ssl::host_name_verification(settings_.Host), host = settings_.Host](
                bool preverified, asio::ssl::verify_context& context) mutable {
                const bool ok = check(preverified, context);
                if (!ok && raw->VerifyFailure.empty()) {
                    const int error = X509_STORE_CTX_get_error(context.native_handle());
                    raw->VerifyFailure = error != X509_V_OK ? X509_verify_cert_error_string(error)
                                                            : "the certificate is not for " + host;
                }
                return ok;
            });
        connection->Stream.async_handshake(asio::ssl::stream_base::client, [this, connection](const std::error_code& error) {
            if (connection->Ended) return;
            if (error) {
                const std::string why = connection->VerifyFailure.empty()
                                            ? Reason(error)
                                            : "the controller's certificate does not check: " + connection->VerifyFailure;
                return Failed(connection, "TLS: " + why);
            }
            Opened(connection);
        });
    }

    // Connected (and through TLS): read, and wait for the controller's first word.
    void Opened(const std::shared_ptr<Connection>& connection)
    {
        connection->Open = true;
        connection->Timer.cancel();
        // Like every event of a run of attempts: said for its first attempt only.
        if (!failureLogged_) Log("FIAS已连接 " + peer_);
        Read(connection);
        connection->Timer.expires_after(settings_.FirstWordWait);
        connection->Timer.async_wait([this, connection](const std::error_code& ec) {
            if (ec || connection->Ended || connection->HeardAny) return;
            // Silence: ask; an LS back means describe ourselves, an LA that it knows us.
            Send(connection, Stamped("LS"));
            AwaitAnswer(connection);
        });
    }

    void Read(const std::shared_ptr<Connection>& connection)
    {
        auto done = [this, connection](const std::error_code& ec, std::size_t size) {
            if (connection->Ended) return;
            if (ec) return End(connection, ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                                               ? "the controller closed the connection"
                                               : ec.message());
            std::vector<TFiasFramer::Piece> pieces;
            connection->Framer.Feed(std::string_view(connection->Buffer.data(), size), pieces);
            for (const TFiasFramer::Piece& piece : pieces) {
                if (connection->Ended) return;
                if (piece.Skipped)
                    Log("FIAS跳过: " + piece.Text);
                else
                    Take(connection, piece.Text);
            }
            if (!connection->Ended) Read(connection);
        };
        if (settings_.Tls)
            connection->Stream.async_read_some(asio::buffer(connection->Buffer), done);
        else
            connection->Stream.next_layer().async_read_some(asio::buffer(connection->Buffer), done);
    }

    void Take(const std::shared_ptr<Connection>& connection, const std::string& text)
    {
        Log("FIAS收到: " + Readable(text));
        std::string why;
        const std::optional<TFiasRecord> parsed = ParseFiasRecord(text, &why);
        if (!parsed) return Log("FIAS跳过: " + why);
        const TFiasRecord& record = *parsed;
        connection->HeardAny = true;
        connection->AwaitingAnswer = false;
        WatchSilence(connection);
        if (record.Type == "LS") {
            Describe(connection);
        } else if (record.Type == "LA") {
            if (!connection->Up) {
                connection->Up = true;
                runLogged_ = false;
                failureLogged_ = false;
                backOff_ = kFirstBackOff;
                Log("FIAS链路已建立 " + peer_);
                status_.Set(TLinkStatus::State::Connected, peer_);
            }
        } else if (record.Type == "LC") {
            connection->DoorLockSeconds = DoorLockSecondsOf(record);
        } else if (record.Type == "LE") {
            if (connection->Leaving) return End(connection, "the link was ended for the stop");
            Send(connection, Stamped("LE"));
            connection->CloseAfterWrites = "the controller ended the link (LE)";
            FlushOrEnd(connection);
        } else if (!IsLinkRecord(record.Type)) {
            if (stopping_) return;  // a stop is under way: nothing new is taken
            try {
                receive_(record, TFiasExchange(connection));
            } catch (const std::exception& e) {
                Log(std::string("FIAS处理记录出错: ") + e.what());
            }
        }
    }

    void Describe(const std::shared_ptr<Connection>& connection)
    {
        TFiasRecord description = Stamped("LD");
        description.Add("V#", kVersion).Add("IF", "DL").Add("RT", "128");
        Send(connection, description);
        for (const TFiasRecord& record : LinkRecords()) Send(connection, record);
        Send(connection, Stamped("LA"));
    }

    // After every record heard: silence for QuietBeforeCheck brings our LS.
    void WatchSilence(const std::shared_ptr<Connection>& connection)
    {
        connection->AliveTimer.expires_after(settings_.QuietBeforeCheck);
        connection->AliveTimer.async_wait([this, connection](const std::error_code& ec) {
            if (ec || connection->Ended) return;
            Send(connection, Stamped("LS"));
            AwaitAnswer(connection);
        });
    }

    void AwaitAnswer(const std::shared_ptr<Connection>& connection)
    {
        connection->AwaitingAnswer = true;
        connection->AliveTimer.expires_after(settings_.AnswerWait);
        connection->AliveTimer.async_wait([this, connection](const std::error_code& ec) {
            if (ec || connection->Ended || !connection->AwaitingAnswer) return;
            End(connection, "no answer to LS within " + std::to_string(settings_.AnswerWait.count() / 1000) + " s");
        });
    }

    void Send(const std::shared_ptr<Connection>& connection, const TFiasRecord& record)
    {
        if (connection->Ended || !connection->Open) return;
        const std::string frame = FrameFiasRecord(record);
        Log("FIAS发送: " + Readable(frame.substr(1, frame.size() - 2)));
        connection->Outbox.push_back(frame);
        if (!connection->Writing) WriteNext(connection);
    }

    void WriteNext(const std::shared_ptr<Connection>& connection)
    {
        connection->Writing = true;
        auto done = [this, connection](const std::error_code& ec, std::size_t) {
            connection->Writing = false;
            if (connection->Ended) return;
            if (ec) return End(connection, ec.message());
            connection->Outbox.pop_front();
            if (!connection->Outbox.empty()) return WriteNext(connection);
            FlushOrEnd(connection);
        };
        const asio::const_buffer bytes = asio::buffer(connection->Outbox.front());
        if (settings_.Tls)
            asio::async_write(connection->Stream, bytes, done);
        else
            asio::async_write(connection->Stream.next_layer(), bytes, done);
    }

    void FlushOrEnd(const std::shared_ptr<Connection>& connection)
    {
        if (!connection->CloseAfterWrites.empty() && !connection->Writing && connection->Outbox.empty())
            End(connection, connection->CloseAfterWrites);
    }

    // A connection that never opened: logged for the first failure of a run only.
    void Failed(const std::shared_ptr<Connection>& connection, const std::string& why)
    {
        if (!failureLogged_ && !stopping_) {
            failureLogged_ = true;
            Log("FIAS无法连接 " + peer_ + ": " + why + "; " + std::to_string(backOff_.count()) +
                "秒后重试, 重试成功前不再逐次记录");
        }
        Close(connection);
    }

    void End(const std::shared_ptr<Connection>& connection, const std::string& why)
    {
        if (connection->Ended) return;
        if (!connection->Open) return Failed(connection, why);
        // A link that never came up fails like a connection that never opened.
        if (connection->Up || !failureLogged_) {
            Log("FIAS链路断开 " + peer_ + ": " + why +
                (stopping_ ? std::string() : "; " + std::to_string(backOff_.count()) + "秒后重连"));
            if (!connection->Up) failureLogged_ = true;
        }
        Close(connection);
    }

    // Ends the connection for good, then connects again after the back-off, or finishes a stop.
    void Close(const std::shared_ptr<Connection>& connection)
    {
        connection->Ended = true;
        connection->Timer.cancel();
        connection->AliveTimer.cancel();
        std::error_code ignored;
        connection->Stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
        connection->Stream.lowest_layer().close(ignored);
        if (current_ == connection) current_.reset();
        if (stopping_) return FinishStop();
        status_.Set(TLinkStatus::State::Connecting, peer_);
        backOffTimer_.expires_after(backOff_);
        backOff_ = std::min<std::chrono::seconds>(backOff_ * 2, kLastBackOff);
        backOffTimer_.async_wait([this](const std::error_code& ec) {
            if (!ec) Connect();
        });
    }

    void BeginStop(std::promise<void>& ended)
    {
        stopping_ = true;
        stopped_ = &ended;
        backOffTimer_.cancel();
        std::error_code ignored;
        resolver_.cancel();
        const std::shared_ptr<Connection> connection = current_;
        if (!connection) return FinishStop();
        if (!connection->Open) return Close(connection);
        connection->Leaving = true;
        Send(connection, Stamped("LE"));
        connection->Timer.expires_after(settings_.LeaveWait);
        connection->Timer.async_wait([this, connection](const std::error_code& ec) {
            if (!ec) End(connection, "no LE from the controller within the stop's wait");
        });
    }

    void FinishStop()
    {
        if (current_ || !stopped_) return;
        Log("FIAS链路已停止 " + peer_);
        stopped_->set_value();
        stopped_ = nullptr;
    }

    static constexpr const char* kVersion = LOCKSERVER_VERSION;

    const TFiasLinkSettings settings_;
    const std::string peer_;
    const TCodePage& codePage_;
    TLogFile& log_;
    TLinkStatus& status_;
    const Receive receive_;
    // The link's thread only, from here on.
    asio::io_context io_;
    asio::ssl::context ssl_{asio::ssl::context::tls_client};
    tcp::resolver resolver_{io_};
    asio::steady_timer backOffTimer_{io_};
    std::shared_ptr<Connection> current_;
    std::chrono::seconds backOff_ = kFirstBackOff;
    bool runLogged_ = false;      // "connecting" said for this run of attempts
    bool failureLogged_ = false;  // the run's first failure said
    bool connectTimedOut_ = false;
    bool stopping_ = false;
    std::promise<void>* stopped_ = nullptr;
    std::thread thread_;
};

void TFiasLink::Connection::Answer(const TFiasRecord& record)
{
    // A link that has gone sends nothing more.
    if (std::shared_ptr<TFiasLink::Impl> link = Link.lock()) link->Answer(shared_from_this(), record);
}

TFiasLink::TFiasLink(TFiasLinkSettings settings, const TCodePage& codePage, TLogFile& log,
                     TLinkStatus& status, Receive receive)
    : impl_(std::make_shared<Impl>(std::move(settings), codePage, log, status, std::move(receive)))
{
}

TFiasLink::~TFiasLink() { Stop(); }

void TFiasLink::Start() { impl_->Start(); }

void TFiasLink::Stop() { impl_->Stop(); }

std::string TFiasLink::Peer() const { return impl_->Peer(); }

namespace {

std::unique_ptr<IFiasLink> OpenLink(TFiasLinkSettings settings, const TCodePage& codePage, TLogFile& log,
                                    TLinkStatus& status, IFiasLink::Receive receive)
{
    return std::make_unique<TFiasLink>(std::move(settings), codePage, log, status, std::move(receive));
}

}  // namespace

extern "C" const FiasLinkFunctions* LockserverFiasLink()
{
    static const FiasLinkFunctions functions{OpenLink};
    return &functions;
}
