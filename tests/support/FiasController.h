#pragma once
// A PMS interface controller for the tests: a TCP server (TLS when given certificates) on
// 127.0.0.1 that the FIAS client under test connects to, and that a test scripts record by
// record. It frames records itself (STX, record, ETX) and does not use lockserver's codec,
// which is what the tests check.
//
// One thread of its own accepts, reads and writes, so that connect and arrival times are
// those of the wire whatever the test is doing. As a real controller, it serves one client:
// a new connection, once its TLS handshake is done, replaces the current one (which is
// closed). Every wait has a timeout.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The controller's side of TLS: its certificate and key, and the CA it checks the client's
// certificate with (a client without one is refused).
struct FiasTls {
    std::string CaFile, CertFile, KeyFile;
};

class FiasController {
public:
    using Clock = std::chrono::steady_clock;

    // Listens on 127.0.0.1 at `port`, or at a port of its own when 0; plain TCP without `tls`.
    // Throws when it cannot listen or the certificates do not load.
    explicit FiasController(std::optional<FiasTls> tls = {}, int port = 0);
    ~FiasController();
    FiasController(const FiasController&) = delete;
    FiasController& operator=(const FiasController&) = delete;

    int Port() const { return port_; }

    // Waits for a connection newer than the one taken last (TLS handshake done) and makes it
    // the current one, which every call below works on. False when none came in time. Until
    // then the calls concern the connection taken before, even once a newer one replaced it.
    bool Accept(std::chrono::milliseconds timeout);

    // Sends "LS|DA250314|TI101500|" framed with STX and ETX; SendRaw sends the bytes as they
    // are (split frames, junk, CR/LF). True once the bytes were handed to the socket; false
    // when there is no open current connection or they could not be written within 5 s.
    [[nodiscard]] bool Send(const std::string& record);
    [[nodiscard]] bool SendRaw(const std::string& bytes);

    // The next record from the client (the text between STX and ETX), or nothing on timeout
    // or once the connection has ended and every record was taken.
    std::optional<std::string> Receive(std::chrono::milliseconds timeout);
    // Takes records until one of this type ("KA") comes; those before it are passed over
    // (Received() still lists them). Nothing on timeout or end.
    std::optional<std::string> ReceiveType(const std::string& type, std::chrono::milliseconds timeout);

    // The controller's side of the start-up: sends LS, takes LD (with IFDL), at least one
    // LR and LA from the client in this order, sends LC with "A060;<seconds>" when given,
    // and LA. Returns "" when the link is up, else what went wrong (with the records seen).
    std::string Handshake(std::chrono::milliseconds timeout,
                          std::optional<int> doorLockTimeoutSeconds = {});
    // The start-up of controllers that wait for the client to speak: says nothing, takes the
    // client's LS, answers it with `answer` ("LA": the client should still be known; "LS": the
    // dialect that answers LS with LS), takes LD, LRs and LA, and answers them with LA only
    // when sendAlive. Returns "" or what went wrong.
    std::string AnswerClientsStart(const std::string& answer, bool sendAlive, std::chrono::milliseconds timeout);

    // Frames what Send sends as STX, record, CR LF, ETX, as a PMS emulator does.
    void LineEndInFrames(bool on);
    // Leaves what the client sends unread in the socket (a controller that does not read),
    // and reads again. For the current connection.
    void StopReading();
    void ResumeReading();

    // Ends the current connection with a reset (SO_LINGER 0).
    void Reset();
    // Ends it in order: TLS close_notify, then FIN. Reading goes on until the client closes.
    void Close();
    // True once the client has closed its end of the current connection (or reset it).
    bool ClientClosed(std::chrono::milliseconds timeout);

    // Of the current connection: every record and every byte received, in order, the arrival
    // time of each record, and when the connection was accepted.
    std::vector<std::string> Received() const;
    std::vector<Clock::time_point> ReceivedTimes() const;
    std::string ReceivedBytes() const;
    Clock::time_point ConnectedAt() const;

    // Every TCP connection accepted so far, including those whose TLS handshake failed, and
    // when each was accepted.
    int Connections() const;
    std::vector<Clock::time_point> ConnectTimes() const;
    // Waits until Connections() reaches `count`; false on timeout.
    bool AwaitConnections(int count, std::chrono::milliseconds timeout);
    // TLS handshakes that failed, and OpenSSL's reason for the last one.
    int TlsFailures() const;
    std::string LastTlsError() const;
    // Waits until a TLS handshake has failed (TlsFailures() > 0); false on timeout.
    bool AwaitTlsFailure(std::chrono::milliseconds timeout);

private:
    struct Connection;
    struct Link;

    // The controller's thread: accepts, reads and writes, and carries out Close and Reset.
    void Run();
    void AcceptNew();
    void Service(Link& link);
    void Established(Link& link);
    void ReadFrom(Link& link);
    void WriteTo(Link& link);
    void Apply(Link& link);
    // Asks the thread to close or reset the current connection and waits until it did.
    void End(bool reset);
    void Wake();
    // Takes LD (with IFDL), at least one LR and LA; "" or what went wrong.
    std::string TakeDescription(const std::function<std::optional<std::string>()>& next);

    struct SslContext;
    std::unique_ptr<SslContext> ssl_;  // none: plain TCP
    int listenFd_ = -1;
    int wakeFd_ = -1;  // an eventfd that ends the thread's poll
    int port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    std::vector<std::unique_ptr<Link>> links_;  // the I/O thread's sockets
    std::shared_ptr<Connection> newest_;       // the last connection established
    std::shared_ptr<Connection> current_;      // the one the test took with Accept
    std::vector<Clock::time_point> connectTimes_;
    int tlsFailures_ = 0;
    std::string lastTlsError_;
    bool lineEndInFrames_ = false;
    std::thread thread_;
};

// The value of field `id` in a record's text ("KA|WS9|KC3|ASOK|"), or nothing when the record
// has no such field. The first three bytes are the record type and "|".
std::optional<std::string> FiasField(const std::string& record, const std::string& id);
// "DA250314|TI101500|": the date and time fields for now, local time.
std::string FiasStamp();

// Certificates for the TLS tests, made with the openssl tool: a CA, a server certificate
// for 127.0.0.1 and localhost and a client certificate signed by it; an unrelated "wrong" CA
// with a server and a client certificate of its own. Keys are EC P-256, mode 0600.
struct FiasTestCertificates {
    std::string CaFile;                   // ca.pem
    std::string ServerCert, ServerKey;    // server.pem, server.key
    std::string ClientCert, ClientKey;    // client.pem, client.key
    std::string WrongCaFile;              // wrong-ca.pem
    std::string WrongServerCert, WrongServerKey;  // wrong-server.pem, wrong-server.key
    std::string WrongClientCert, WrongClientKey;  // wrong-client.pem, wrong-client.key

    // A controller the client should trust, and one whose certificate it should refuse; both
    // check the client's certificate against the test CA.
    FiasTls Server() const { return {CaFile, ServerCert, ServerKey}; }
    FiasTls WrongServer() const { return {CaFile, WrongServerCert, WrongServerKey}; }
};
// Makes them in `folder` (which must exist). Throws std::runtime_error with openssl's
// message when it fails.
FiasTestCertificates MakeFiasTestCertificates(const std::string& folder);
