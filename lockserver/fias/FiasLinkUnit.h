#pragma once
// The FIAS link: one outbound connection to a PMS's interface controller (TCP, or TLS with both
// certificates checked), on an I/O thread of its own that no wait ever holds. It frames
// records, describes itself after every connect (LD, LR..., LA), counts the link up once the
// controller has answered that, keeps the link alive, and reconnects with back-off (1 s
// doubling to 30 s, back to 1 s once a link came up) until it is stopped. It holds at most
// 1 MiB of records for a controller that does not read, and logs a run of identical records as
// a count. It knows nothing of cards: every other record that comes in once the link is up goes
// to the receiver, together with the way back to the connection that brought it. Nothing
// received on one connection is ever answered on another, and nothing is sent again on a new
// one.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "fias/FiasRecordUnit.h"

class TCodePage;
class TLinkStatus;
class TLogFile;

struct TFiasLinkSettings {
    std::string Host;  // a name, IPv4 or IPv6
    int Port = 0;
    bool Tls = false;
    std::string CaFile;    // the controller's certificate must check against it
    std::string CertFile;  // ours, presented to the controller
    std::string KeyFile;
    // The link's timing; the defaults are the protocol's.
    std::chrono::milliseconds FirstWordWait{3000};     // silence after connecting before our LS
    std::chrono::milliseconds QuietBeforeCheck{300000};  // silence before an alive check
    std::chrono::milliseconds AnswerWait{30000};       // for the answer to our LS
    std::chrono::milliseconds LeaveWait{2000};         // for the controller's LE at a stop
    std::chrono::milliseconds ConnectWait{10000};      // connecting and the TLS handshake
};

// A record that came in, with the way back. Copies share the connection; any thread.
class TFiasExchange {
public:
    // The way back, as the link's connections give it.
    class Connection {
    public:
        virtual ~Connection() = default;
        virtual void Answer(const TFiasRecord& record) = 0;
        virtual bool Gone() const = 0;
        virtual std::chrono::seconds DoorLockTimeout() const = 0;
    };

    explicit TFiasExchange(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    // Sends the answer on the connection that brought the record; when it has ended the answer
    // is dropped (and logged): it must not reach the controller on a later connection.
    void Answer(const TFiasRecord& record) const { connection_->Answer(record); }
    // True once that connection has ended.
    bool Gone() const { return connection_->Gone(); }
    // The controller's door-lock timeout from its LC, 0 when it sent none.
    std::chrono::seconds DoorLockTimeout() const { return connection_->DoorLockTimeout(); }

private:
    std::shared_ptr<Connection> connection_;
};

// The link as the program holds it. The program has no TFiasLink of its own: the link's code
// (with OpenSSL) is in the module that FiasLinkModuleUnit.h loads, and the program reaches it
// through this interface alone.
class IFiasLink {
public:
    // Called on the link's thread for each record that is not one of the link's own (LS, LA,
    // LE, LD, LR, LC, DS, DE, DR) and comes once the link is up. It must not block.
    using Receive = std::function<void(const TFiasRecord& record, const TFiasExchange& exchange)>;

    virtual ~IFiasLink() = default;

    // Starts connecting; returns at once.
    virtual void Start() = 0;
    // Sends LE on a connection that is open, waits up to LeaveWait for the controller's LE,
    // closes, and connects no more. Answers queued before it go out before the LE. Returns
    // once the link's thread has ended.
    virtual void Stop() = 0;

    // "host:port" as logs and the status show it.
    virtual std::string Peer() const = 0;
};

class TFiasLink final : public IFiasLink {
public:
    // Throws std::runtime_error when the TLS files cannot be used.
    TFiasLink(TFiasLinkSettings settings, const TCodePage& codePage, TLogFile& log,
              TLinkStatus& status, Receive receive);
    ~TFiasLink() override;  // Stop()
    TFiasLink(const TFiasLink&) = delete;
    TFiasLink& operator=(const TFiasLink&) = delete;

    void Start() override;
    void Stop() override;
    std::string Peer() const override;

private:
    class Impl;
    class Connection;  // one connection to the controller, and the way back to it
    std::shared_ptr<Impl> impl_;
};
