#include "fias/FiasLinkUnit.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <set>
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
// What a controller that does not read may leave unsent before its connection is ended: some
// thousands of answers, far more than a controller that reads ever lets pile up.
constexpr std::size_t kMaxUnsentBytes = 1024 * 1024;
// A run of identical records is logged by its first and then as a count, once per this many.
constexpr long kRepeatsPerLine = 10000;

// A link record with today's date and time.
TFiasRecord Stamped(const std::string& type) { return StampedNow(TFiasRecord(type)); }

// The records we take and send, each with the fields we read or write, so that the controller
// knows what to send us (without them it never brings the link up).
std::vector<TFiasRecord> LinkRecords()
{
    const std::pair<const char*, const char*> described[] = {
        {"KR", "KCKTRNWSDATIGAGDDTG#GNKOSIIDK#"},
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

// A record as compared for repeats: without its date and time, which a flood changes each
// second.
std::string RepeatKey(const TFiasRecord& record)
{
    TFiasRecord key(record.Type);
    for (const TFiasField& field : record.Fields)
        if (field.Id != "DA" && field.Id != "TI") key.Fields.push_back(field);
    return FormatFiasRecord(key);
}

bool IsAddress(const std::string& host)
{
    std::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// The lines of one direction of a connection: a record like the one before it is counted, not
// logged again.
struct TRepeats {
    std::string Key;    // the last record logged, as RepeatKey has it
    std::string Title;  // "FIAS收到", "FIAS发送", "FIAS跳过"
    long Count = 0;     // records like it since, not yet logged
};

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
    struct Unsent {
        std::string Frame;
        std::function<void()> Written;
    };
    std::deque<Unsent> Outbox;
    std::size_t OutboxBytes = 0;  // not yet taken by the socket
    bool Writing = false;
    bool Open = false;        // connected (and through the TLS handshake)
    bool HeardAny = false;    // a record came on it
    bool AskedFirst = false;  // we sent LS after the controller's silence at the start
    bool LsForLs = false;     // the controller answered that LS with LS: it never sends LA
    bool Describing = false;  // our description is queued; its LA has not gone out yet
    bool Described = false;   // our description (LD, LR..., LA) has gone out
    bool Up = false;          // the controller answered our description: records may flow
    bool EarlyDataLogged = false;  // a data record before the link was up, said once
    bool AwaitingAnswer = false;
    TRepeats In, Out;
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
                LogOutside("FIAS未发送(连接已断开): ", FormatFiasRecord(record));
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
    // A line with wire bytes, read in the code page; they are left out while the disk is short.
    void LogOutside(const std::string& title, const std::string& wire)
    {
        log_.WriteOutside(title, codePage_.ToUtf8(wire));
    }

    // Logs a record (or a skip) of one direction, or counts it when it is like the one before.
    void LogRepeated(TRepeats& repeats, const std::string& title, const std::string& key, const std::string& wire)
    {
        if (key == repeats.Key && title == repeats.Title) {
            if (++repeats.Count == kRepeatsPerLine) LogRepeats(repeats);
            return;
        }
        LogRepeats(repeats);
        repeats.Key = key;
        repeats.Title = title;
        LogOutside(title + ": ", wire);
    }

    void LogRepeats(TRepeats& repeats)
    {
        if (repeats.Count == 0) return;
        Log(repeats.Title + ": 同上又" + std::to_string(repeats.Count) + "次");
        repeats.Count = 0;
    }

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
        if (loggedReasons_.empty()) Log("FIAS已连接 " + peer_);
        Read(connection);
        connection->Timer.expires_after(settings_.FirstWordWait);
        connection->Timer.async_wait([this, connection](const std::error_code& ec) {
            if (ec || connection->Ended || connection->HeardAny) return;
            // Silence: ask. Whatever the answer, we describe ourselves then.
            connection->AskedFirst = true;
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
                    LogRepeated(connection->In, "FIAS跳过", piece.Text, piece.Text);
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
        std::string why;
        const std::optional<TFiasRecord> parsed = ParseFiasRecord(text, &why);
        if (!parsed) return LogRepeated(connection->In, "FIAS跳过", why + text, text + " (" + why + ")");
        const TFiasRecord& record = *parsed;
        LogRepeated(connection->In, "FIAS收到", RepeatKey(record), text);
        const bool firstWord = !connection->HeardAny;
        connection->HeardAny = true;
        connection->AwaitingAnswer = false;
        WatchSilence(connection);
        if (firstWord && connection->AskedFirst && record.Type == "LS") connection->LsForLs = true;
        // The link is up once the controller answers our description: with LA, or, from a
        // controller that answers LS with LS and never sends LA, with any record but LS and LE.
        if ((connection->Describing || connection->Described) && !connection->Up &&
            (record.Type == "LA" || (connection->LsForLs && record.Type != "LS" && record.Type != "LE")))
            LinkUp(connection);
        if (record.Type == "LS") {
            // Before the link is up one description per connection answers any number of LS;
            // once up, each LS asks for it again.
            if (connection->Up || !connection->Described) Describe(connection);
        } else if (record.Type == "LA") {
            // Our description after every connect, whatever the controller answered to our LS.
            if (!connection->Described) Describe(connection);
        } else if (record.Type == "LC") {
            connection->DoorLockSeconds = DoorLockSecondsOf(record);
        } else if (record.Type == "LE") {
            if (connection->Leaving) return End(connection, "the link was ended for the stop");
            Send(connection, Stamped("LE"));
            connection->CloseAfterWrites = "the controller ended the link (LE)";
            FlushOrEnd(connection);
        } else if (!IsLinkRecord(record.Type)) {
            if (stopping_) return;  // a stop is under way: nothing new is taken
            if (!connection->Described) Describe(connection);
            // The controller ignores what we send before the link is up; what it sends before
            // then is not carried out either.
            if (!connection->Up) {
                if (!connection->EarlyDataLogged)
                    Log("FIAS链路未建立, 不执行数据记录 (本连接只记一次): " + TLogFile::OutsideText(record.Type));
                connection->EarlyDataLogged = true;
                return;
            }
            try {
                receive_(record, TFiasExchange(connection));
            } catch (const std::exception& e) {
                Log(std::string("FIAS处理记录出错: ") + e.what());
            }
        }
    }

    void LinkUp(const std::shared_ptr<Connection>& connection)
    {
        connection->Up = true;
        runLogged_ = false;
        loggedReasons_.clear();
        backOff_ = kFirstBackOff;
        Log("FIAS链路已建立 " + peer_);
        status_.Set(TLinkStatus::State::Connected, peer_);
    }

    // LD, the LRs and LA; not again while they wait to go out.
    void Describe(const std::shared_ptr<Connection>& connection)
    {
        if (connection->Describing) return;
        connection->Describing = true;
        TFiasRecord description = Stamped("LD");
        description.Add("V#", kVersion).Add("IF", "DL").Add("RT", "128");
        std::vector<TFiasRecord> records{description};
        for (const TFiasRecord& record : LinkRecords()) records.push_back(record);
        records.push_back(Stamped("LA"));
        // One line for the whole description, so that repeated ones are counted.
        std::string key, text;
        for (const TFiasRecord& record : records) {
            key += RepeatKey(record);
            text += (text.empty() ? "" : " ") + FormatFiasRecord(record);
        }
        LogRepeated(connection->Out, "FIAS发送", key, text);
        for (std::size_t i = 0; i < records.size(); ++i) {
            std::function<void()> written;
            if (i + 1 == records.size())
                written = [connection] {
                    connection->Describing = false;
                    connection->Described = true;
                };
            if (!Queue(connection, records[i], std::move(written))) return;
        }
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
        LogRepeated(connection->Out, "FIAS发送", RepeatKey(record), FormatFiasRecord(record));
        Queue(connection, record, {});
    }

    // Queues the record; written is called once the socket has taken it. False, the
    // connection ended, when the controller has left too much unread.
    bool Queue(const std::shared_ptr<Connection>& connection, const TFiasRecord& record,
               std::function<void()> written)
    {
        if (connection->Ended || !connection->Open) return false;
        const std::string frame = FrameFiasRecord(record);
        if (connection->OutboxBytes + frame.size() > kMaxUnsentBytes) {
            End(connection, "the controller does not read: " + std::to_string(kMaxUnsentBytes / 1024) +
                                " KiB of records wait unsent");
            return false;
        }
        connection->OutboxBytes += frame.size();
        connection->Outbox.push_back({frame, std::move(written)});
        if (!connection->Writing) WriteNext(connection);
        return true;
    }

    void WriteNext(const std::shared_ptr<Connection>& connection)
    {
        connection->Writing = true;
        auto done = [this, connection](const std::error_code& ec, std::size_t) {
            connection->Writing = false;
            if (connection->Ended) return;
            if (ec) return End(connection, ec.message());
            const std::function<void()> written = std::move(connection->Outbox.front().Written);
            connection->OutboxBytes -= connection->Outbox.front().Frame.size();
            connection->Outbox.pop_front();
            if (written) written();
            if (!connection->Outbox.empty()) return WriteNext(connection);
            FlushOrEnd(connection);
        };
        const asio::const_buffer bytes = asio::buffer(connection->Outbox.front().Frame);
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

    // A connection that never opened: logged when its reason is new in the run of attempts.
    void Failed(const std::shared_ptr<Connection>& connection, const std::string& why)
    {
        if (!stopping_ && loggedReasons_.insert(why).second)
            Log("FIAS无法连接 " + peer_ + ": " + why + "; " + std::to_string(backOff_.count()) +
                "秒后重试, 同一原因重试成功前不再逐次记录");
        Close(connection);
    }

    void End(const std::shared_ptr<Connection>& connection, const std::string& why)
    {
        if (connection->Ended) return;
        if (!connection->Open) return Failed(connection, why);
        LogRepeats(connection->In);
        LogRepeats(connection->Out);
        // A link that never came up fails like a connection that never opened.
        if (connection->Up || loggedReasons_.insert(why).second)
            Log("FIAS链路断开 " + peer_ + ": " + why +
                (stopping_ ? std::string() : "; " + std::to_string(backOff_.count()) + "秒后重连"));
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
    std::set<std::string> loggedReasons_;  // the failures said in this run of attempts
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
