// The scripted interface controller that the end-to-end tests drive lockserver's FIAS link
// with, tried against a small client of this file's own: framing, timing, one client at a
// time, the ways a connection ends, the start-up, and TLS with client certificates.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/FiasController.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A record stands between STX (0x02) and ETX (0x03), so "LS|" goes out as five bytes; ReadRecord
// is the reverse.
std::string Frame(const std::string& record) { return '\x02' + record + '\x03'; }

// The client's side of TLS; without CertFile it shows no certificate. Host is the name the
// controller's certificate must carry (an IP address or a DNS name).
struct ClientTls {
    std::string CaFile, CertFile, KeyFile;
    std::string Host = "127.0.0.1";
};

// How a client's read ended.
enum class Outcome { Data, Timeout, Closed, Reset, Failed };

// A client of the controller, plain or TLS, on a non-blocking socket: every wait has a timeout.
class Client {
public:
    // Throws when the connect fails, but not when the TLS handshake does: the object is then
    // usable and TlsUp() is false, which the tests of refused certificates rely on.
    explicit Client(int port, const std::optional<ClientTls>& tls = {})
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        // The kernel completes the connect from the listen queue, so a test can build its client
        // first and call the controller's Accept afterwards on the same thread.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot connect to the controller");
        // Each Send goes out at once, so that a test decides where the reads are cut.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Has to come before O_NONBLOCK is set: StartTls calls SSL_connect just once, and on a
        // non-blocking socket that call would return unfinished and leave tlsUp_ false.
        if (tls) StartTls(*tls);
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~Client()
    {
        // SSL_set_fd leaves the descriptor to its owner, so it is closed here separately. No
        // SSL_shutdown is called, so a TLS client goes away without a close_notify.
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would free the same SSL objects and close the same descriptor twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Whether the TLS handshake succeeded (the controller's certificate was accepted).
    bool TlsUp() const { return tlsUp_; }

    // True means that the socket or the TLS layer took all the bytes, not that the controller has
    // read them. Empty input succeeds at once.
    bool Send(const std::string& bytes)
    {
        for (size_t sent = 0; sent < bytes.size();) {
            ERR_clear_error();
            // Either call may take only a part; when 4 of 10 bytes went, the next round offers the
            // 6 from offset 4. MSG_NOSIGNAL keeps a plain send on an ended connection from raising
            // SIGPIPE, which would kill the test process.
            const ssize_t n = ssl_ ? SSL_write(ssl_, bytes.data() + sent, static_cast<int>(bytes.size() - sent))
                                   : ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                continue;
            }
            // Nothing was taken, so wait for room. The 2 seconds count for each wait afresh, not
            // for the whole call.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 2000) != 1) return false;
        }
        return true;
    }

    // Reads what comes within the time into the buffer; Data once anything came.
    Outcome Read(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // Each round reads first and looks at the clock afterwards, so even a timeout of 0 picks
        // up what has already arrived or notices that the connection has ended.
        for (;;) {
            char bytes[4096];
            // SSL_get_error also looks at the thread's error queue: an entry left by an earlier
            // call would turn a harmless "want read" into Failed.
            ERR_clear_error();
            // Cleared so that an ECONNRESET from an earlier call cannot make a TLS failure that
            // sets no errno look like a Reset.
            errno = 0;
            const ssize_t n = ssl_ ? SSL_read(ssl_, bytes, sizeof bytes) : ::recv(fd_, bytes, sizeof bytes, 0);
            if (n > 0) {
                buffer_.append(bytes, static_cast<size_t>(n));
                return Outcome::Data;
            }
            if (ssl_) {
                const int error = SSL_get_error(ssl_, static_cast<int>(n));
                // Only a close_notify counts as Closed under TLS. A connection that merely stops
                // below the TLS layer falls to the next line and is Failed or Reset.
                if (error == SSL_ERROR_ZERO_RETURN) return Outcome::Closed;
                if (error != SSL_ERROR_WANT_READ) return errno == ECONNRESET ? Outcome::Reset : Outcome::Failed;
            } else {
                // A plain recv of 0 is the peer's orderly end (FIN); a reset comes as an error
                // with ECONNRESET instead.
                if (n == 0) return Outcome::Closed;
                if (errno != EAGAIN) return errno == ECONNRESET ? Outcome::Reset : Outcome::Failed;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The cast drops fractions, so with 0.4 ms left this is already 0 and the wait ends up
            // to a millisecond early.
            if (left <= 0ms) return Outcome::Timeout;
            // The result of poll is not needed: after data, an end or a timeout the loop tries the
            // read once more, and that and the clock decide.
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    // The first n bytes from the controller (fewer when it ended or the time ran out).
    std::string Take(size_t n, int timeoutMs = 2000)
    {
        // One deadline covers all the reads, so data that trickles in cannot stretch the wait
        // beyond timeoutMs.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buffer_.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // A timeout, a close and a reset all just stop the loop; the caller sees only a string
            // shorter than n.
            if (left <= 0ms || Read(static_cast<int>(left.count())) != Outcome::Data) break;
        }
        // Bytes beyond n stay in the buffer for the next Take or ReadRecord.
        std::string taken = buffer_.substr(0, n);
        buffer_.erase(0, taken.size());
        return taken;
    }

    // The next frame's record; the bytes must start with STX.
    std::optional<std::string> ReadRecord(int timeoutMs = 2000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t end = buffer_.find('\x03');
            // A found ETX means the buffer is not empty, so buffer_[0] exists. For STX "LS|" ETX,
            // end is 4: the record is the 3 characters from index 1, and 5 bytes are erased. With
            // other bytes in front, such as a CR LF not yet taken, no record is returned.
            if (end != std::string::npos && buffer_[0] == '\x02') {
                std::string record = buffer_.substr(1, end - 1);
                buffer_.erase(0, end + 1);
                return record;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // The buffer is searched before this, so a frame that arrived ahead of the
            // connection's end is still returned. No value stands for a timeout and an end alike;
            // WaitForEnd tells them apart.
            if (left <= 0ms || Read(static_cast<int>(left.count())) != Outcome::Data) return std::nullopt;
        }
    }

    // Reads until the connection ends; Timeout when it is still open after the time.
    Outcome WaitForEnd(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            // Never below 0, so a last Read still takes place at the deadline and its outcome is
            // the answer. Data read on the way stays in the buffer for ReadRecord.
            const Outcome outcome = Read(static_cast<int>(std::max(left, 0ms).count()));
            if (outcome != Outcome::Data) return outcome;
        }
    }

private:
    void StartTls(const ClientTls& tls)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        // The context starts with no trusted authorities and the system's are not loaded, so only
        // certificates issued under CaFile are accepted.
        SSL_CTX_load_verify_locations(ctx_, tls.CaFile.c_str(), nullptr);
        // Without this a client would finish the handshake whatever the certificate, and the tests
        // with a wrong server certificate or a wrong name could not fail it.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!tls.CertFile.empty()) {
            SSL_CTX_use_certificate_chain_file(ctx_, tls.CertFile.c_str());
            SSL_CTX_use_PrivateKey_file(ctx_, tls.KeyFile.c_str(), SSL_FILETYPE_PEM);
        }
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, fd_);
        in6_addr ignored{};
        if (::inet_pton(AF_INET, tls.Host.c_str(), &ignored) == 1)
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), tls.Host.c_str());
        else
            SSL_set1_host(ssl_, tls.Host.c_str());
        // The handshake blocks, but not for longer than this.
        const timeval limit{2, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // This is the client's view only. In TLS 1.3 the client is done before the server has
        // checked the client's certificate, so true does not yet mean that the controller accepted
        // it.
        tlsUp_ = SSL_connect(ssl_) == 1;
    }

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    // Null for a plain client; Send and Read choose between the TLS and the socket calls by it.
    SSL* ssl_ = nullptr;
    bool tlsUp_ = false;
    std::string buffer_;  // read, not yet taken
};

// Rounds down: 99.9 ms gives 99, so a check for at least 100 needs the full 100 ms, and one for
// less than 200 still passes at 199.9.
template <typename Duration>
long Ms(Duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

TEST(FiasControllerTest, SendsFramesAndReassemblesWhatTheClientSends)
{
    FiasController controller;
    Client client(controller.Port());
    ASSERT_TRUE(controller.Accept(2s));
    EXPECT_EQ(controller.Connections(), 1);

    ASSERT_TRUE(controller.Send("LS|DA250314|TI101500|"));
    // SendRaw adds no STX or ETX, so the CR LF lands between frames.
    ASSERT_TRUE(controller.SendRaw("\r\n"));
    // The record has 21 characters; STX, ETX, CR and LF make 25.
    EXPECT_EQ(client.Take(25), Frame("LS|DA250314|TI101500|") + "\r\n");

    // A frame over two reads: nothing until its ETX.
    const std::string first = "\x02LD|DA250314|TI1015";
    ASSERT_TRUE(client.Send(first));
    EXPECT_EQ(controller.Receive(100ms), std::nullopt);
    // Its end, CR/LF, and two frames in one read.
    const std::string second = "00|V#1.0|IFDL|\x03\r\n" + Frame("LR|RIKA|FLASCTKCWSDATIG#|") +
                               Frame("LA|DA250314|TI101500|");
    // Stray bytes between frames, and a frame cut short by the next STX.
    const std::string third = "junk\x02KA|ASOK|" + Frame("KA|ASBY|");
    ASSERT_TRUE(client.Send(second));
    ASSERT_TRUE(client.Send(third));

    // The first record is joined from the end of one send and the start of the next. "junk" and
    // the cut "KA|ASOK|" yield no record, yet ReceivedBytes below must still hold them.
    const std::vector<std::string> expected = {"LD|DA250314|TI101500|V#1.0|IFDL|",
                                               "LR|RIKA|FLASCTKCWSDATIG#|", "LA|DA250314|TI101500|",
                                               "KA|ASBY|"};
    for (const std::string& record : expected) EXPECT_EQ(controller.Receive(2s), record);
    EXPECT_EQ(controller.Receive(50ms), std::nullopt);
    EXPECT_EQ(controller.Received(), expected);
    EXPECT_EQ(controller.ReceivedBytes(), first + second + third);
}

TEST(FiasControllerTest, ReceiveTypePassesOverOtherRecordsAndKeepsThem)
{
    FiasController controller;
    Client client(controller.Port());
    ASSERT_TRUE(controller.Accept(2s));
    ASSERT_TRUE(client.Send(Frame("LA|DA250314|TI101500|") + Frame("KA|WS9|KC3|ASOK|") + Frame("LS|")));

    EXPECT_EQ(controller.ReceiveType("KA", 2s), "KA|WS9|KC3|ASOK|");
    // ReceiveType moved past the LA it skipped, so the next record is LS; the LA remains only in
    // Received().
    EXPECT_EQ(controller.Receive(2s), "LS|");
    EXPECT_EQ(controller.ReceiveType("KZ", 50ms), std::nullopt);
    EXPECT_EQ(controller.Received(),
              (std::vector<std::string>{"LA|DA250314|TI101500|", "KA|WS9|KC3|ASOK|", "LS|"}));
}

TEST(FiasControllerTest, WaitsEndAtTheirTimeouts)
{
    FiasController controller;
    auto start = Clock::now();
    EXPECT_FALSE(controller.Accept(100ms));
    EXPECT_GE(Ms(Clock::now() - start), 100);

    Client client(controller.Port());
    ASSERT_TRUE(controller.Accept(2s));
    start = Clock::now();
    EXPECT_EQ(controller.Receive(100ms), std::nullopt);
    EXPECT_FALSE(controller.ClientClosed(100ms));
    EXPECT_FALSE(controller.Accept(100ms));  // no newer connection
    const long waited = Ms(Clock::now() - start);
    // Three waits of 100 ms in a row: the lower bound shows that each lasts its full time, the
    // upper one leaves room for a slow machine.
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 1500);
}

// Times are those of the wire, not of the test's calls: a test may look late and still
// measure how long the client took.
TEST(FiasControllerTest, NotesConnectAndArrivalTimesAsTheyHappen)
{
    FiasController controller;
    const auto connecting = Clock::now();
    Client client(controller.Port());
    ASSERT_TRUE(client.Send(Frame("LS|")));
    const auto sent = Clock::now();
    // Longer than the 200 ms allowed below: times taken only at Accept or Receive would be at
    // least 300 ms late and fail the checks.
    std::this_thread::sleep_for(300ms);

    ASSERT_TRUE(controller.Accept(2s));
    ASSERT_EQ(controller.Receive(2s), "LS|");
    ASSERT_EQ(controller.ConnectTimes().size(), 1u);
    EXPECT_EQ(controller.ConnectTimes()[0], controller.ConnectedAt());
    EXPECT_GE(controller.ConnectedAt(), connecting);
    EXPECT_LT(Ms(controller.ConnectedAt() - connecting), 200);
    ASSERT_EQ(controller.ReceivedTimes().size(), 1u);
    EXPECT_GE(controller.ReceivedTimes()[0], controller.ConnectedAt());
    EXPECT_LT(Ms(controller.ReceivedTimes()[0] - sent), 200);
}

TEST(FiasControllerTest, NewConnectionReplacesTheCurrentOne)
{
    FiasController controller;
    Client first(controller.Port());
    ASSERT_TRUE(controller.Accept(2s));
    ASSERT_TRUE(first.Send(Frame("LA|")));
    ASSERT_EQ(controller.Receive(2s), "LA|");

    Client second(controller.Port());
    // Waits until the second connection is there without taking it, so the controller's other
    // calls still mean the first.
    ASSERT_TRUE(controller.AwaitConnections(2, 2s));
    EXPECT_EQ(first.WaitForEnd(2000), Outcome::Closed);
    // Until the test takes it, the calls still concern the first connection.
    EXPECT_EQ(controller.Received(), std::vector<std::string>{"LA|"});
    EXPECT_FALSE(controller.Send("LS|"));

    ASSERT_TRUE(controller.Accept(2s));
    // Accept starts the new connection with an empty record list, while ConnectTimes below still
    // covers both connections.
    EXPECT_TRUE(controller.Received().empty());
    ASSERT_TRUE(controller.Send("LS|"));
    EXPECT_EQ(second.ReadRecord(), "LS|");
    const auto times = controller.ConnectTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_LE(times[0], times[1]);
}

TEST(FiasControllerTest, SeesTheClientClose)
{
    FiasController controller;
    auto client = std::make_unique<Client>(controller.Port());
    ASSERT_TRUE(controller.Accept(2s));
    ASSERT_TRUE(client->Send(Frame("LE|DA250314|TI101500|")));
    client.reset();

    EXPECT_TRUE(controller.ClientClosed(2s));
    // What came before the end is still there; after it, Receive does not wait.
    EXPECT_EQ(controller.Receive(2s), "LE|DA250314|TI101500|");
    const auto start = Clock::now();
    // The 5 seconds must not be used up: with the client gone, no further record can come.
    EXPECT_EQ(controller.Receive(5s), std::nullopt);
    EXPECT_LT(Ms(Clock::now() - start), 1000);
    EXPECT_FALSE(controller.Send("LS|"));
}

TEST(FiasControllerTest, ResetIsSeenAsResetAndCloseAsAnOrderlyEnd)
{
    FiasController controller;
    {
        Client client(controller.Port());
        ASSERT_TRUE(controller.Accept(2s));
        controller.Reset();
        // An abortive close sends RST, which the client reads as ECONNRESET; Close further down
        // sends FIN and reads as Closed.
        EXPECT_EQ(client.WaitForEnd(2000), Outcome::Reset);
        EXPECT_FALSE(controller.Send("LS|"));
    }
    {
        Client client(controller.Port());
        ASSERT_TRUE(controller.Accept(2s));
        ASSERT_TRUE(controller.Send("LE|"));
        controller.Close();
        EXPECT_EQ(client.ReadRecord(), "LE|");
        EXPECT_EQ(client.WaitForEnd(2000), Outcome::Closed);
        EXPECT_FALSE(controller.Send("LS|"));
        // The controller still listens until the client has closed too: its LE arrives.
        ASSERT_TRUE(client.Send(Frame("LE|")));
        EXPECT_EQ(controller.Receive(2s), "LE|");
    }
    // Stands outside the block because the client's destructor, run at its end, is what closes the
    // connection.
    EXPECT_TRUE(controller.ClientClosed(2s));
}

TEST(FiasControllerTest, HandshakeTakesDescriptionLinkRecordsAndAlive)
{
    // With 10, an LC record must come between LS and LA; without a value, LA must follow LS
    // directly.
    for (const std::optional<int> doorLockTimeout : {std::optional<int>(10), std::optional<int>()}) {
        SCOPED_TRACE(doorLockTimeout ? "with LC" : "without LC");
        FiasController controller;
        Client client(controller.Port());
        ASSERT_TRUE(controller.Accept(2s));
        // Sent ahead: the controller takes them after its LS all the same.
        ASSERT_TRUE(client.Send(Frame("LD|DA250314|TI101500|V#1.0|IFDL|RT128|") +
                                Frame("LR|RIKR|FLKCKTRNWSDATIGAGDDTG#GNKOSIID|") +
                                Frame("LR|RIKA|FLASCTKCWSDATIG#|") + Frame("LA|DA250314|TI101500|")));
        // An empty string means success; otherwise the answer is the reason, as the next test
        // checks.
        EXPECT_EQ(controller.Handshake(2s, doorLockTimeout), "");

        const std::optional<std::string> start = client.ReadRecord();
        ASSERT_TRUE(start);
        EXPECT_EQ(start->substr(0, 3), "LS|");
        // A missing field becomes an empty string, so the size check fails instead of the test
        // reading an empty optional.
        EXPECT_EQ(FiasField(*start, "DA").value_or("").size(), 6u);
        EXPECT_EQ(FiasField(*start, "TI").value_or("").size(), 6u);
        if (doorLockTimeout) {
            const std::optional<std::string> configuration = client.ReadRecord();
            ASSERT_TRUE(configuration);
            EXPECT_EQ(configuration->substr(0, 3), "LC|");
            EXPECT_EQ(FiasField(*configuration, "A0"), "60;10");
        }
        const std::optional<std::string> alive = client.ReadRecord();
        ASSERT_TRUE(alive);
        EXPECT_EQ(alive->substr(0, 3), "LA|");
    }
}

TEST(FiasControllerTest, HandshakeSaysWhatTheClientGotWrong)
{
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::string reason;  // a part of Handshake's answer
    };
    const std::vector<Case> cases = {
        {"nothing", {}, "LD expected after LS (no records)"},
        {"LR before LD", {"LR|RIKA|FLASKC|", "LD|IFDL|", "LA|"}, "LD expected after LS:\n  LR|RIKA|FLASKC|"},
        {"not a door-lock interface", {"LD|IFPB|V#1.0|", "LR|RIKA|FLASKC|", "LA|"}, "LD without IFDL"},
        {"no LR", {"LD|IFDL|", "LA|"}, "LR expected after LD:\n  LD|IFDL|\n  LA|"},
        {"no LA", {"LD|IFDL|", "LR|RIKA|FLASKC|"}, "LR or LA expected"},
        {"a data record before LA", {"LD|IFDL|", "LR|RIKA|FLASKC|", "KA|ASOK|"}, "LR or LA expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiasController controller;
        Client client(controller.Port());
        ASSERT_TRUE(controller.Accept(2s));
        std::string bytes;
        for (const std::string& record : c.records) bytes += Frame(record);
        ASSERT_TRUE(client.Send(bytes));
        // Where an awaited record never comes, Handshake runs to its timeout, so a short one keeps
        // the cases quick.
        const std::string reason = controller.Handshake(100ms, 10);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

// The dialects: answering the client's LS with LS and never LA, CR LF inside frames, and a
// controller that stops reading.
TEST(FiasControllerTest, PlaysTheDialectsOfOtherControllers)
{
    FiasController controller;
    controller.LineEndInFrames(true);
    Client client(controller.Port());
    ASSERT_TRUE(controller.Accept(2s));
    ASSERT_TRUE(client.Send(Frame("LS|DA250314|TI101500|") + Frame("LD|IFDL|") + Frame("LR|RIKA|FLASKC|") +
                            Frame("LA|")));
    EXPECT_EQ(controller.AnswerClientsStart("LS", false, 2s), "");
    const std::optional<std::string> answer = client.ReadRecord();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->substr(0, 3), "LS|");
    // ReadRecord strips only STX and ETX, so a line end inside the frame shows up as the record's
    // last two characters.
    EXPECT_EQ(answer->substr(answer->size() - 2), "\r\n");
    EXPECT_EQ(client.ReadRecord(300), std::nullopt);  // no LA

    controller.StopReading();
    // The send succeeds although nobody reads: the frame waits in the socket buffers until
    // ResumeReading, and then arrives complete.
    ASSERT_TRUE(client.Send(Frame("KA|ASOK|")));
    EXPECT_EQ(controller.Receive(300ms), std::nullopt);
    controller.ResumeReading();
    EXPECT_EQ(controller.Receive(2s), "KA|ASOK|");

    // A description that does not come is said.
    FiasController other;
    Client silent(other.Port());
    ASSERT_TRUE(other.Accept(2s));
    EXPECT_EQ(other.AnswerClientsStart("LA", true, 100ms), "the client's LS expected");
}

TEST(FiasControllerTest, FieldReadsValuesAsTheyAre)
{
    const std::string record = "KA|WS9|KC01|G#12345|CT|ASOK";
    EXPECT_EQ(FiasField(record, "WS"), "9");
    EXPECT_EQ(FiasField(record, "KC"), "01");   // leading zeros are data
    EXPECT_EQ(FiasField(record, "G#"), "12345");
    EXPECT_EQ(FiasField(record, "CT"), "");     // present and empty
    EXPECT_EQ(FiasField(record, "AS"), "OK");   // the last field without its "|"
    EXPECT_EQ(FiasField(record, "RN"), std::nullopt);
    // Here "KC9" is part of the CT field's value, so a plain text search for "KC" would find it
    // wrongly.
    EXPECT_EQ(FiasField("KA|CTKC9|", "KC"), std::nullopt);  // only IDs at a field's start count
    EXPECT_EQ(FiasField("KA|", "KA"), std::nullopt);        // the type is no field
}

class FiasControllerTlsTest : public ::testing::Test {
protected:
    // The certificates are made once for the suite and shared. They are used by path, so dir_ has
    // to live until the last test is done.
    static void SetUpTestSuite()
    {
        dir_ = std::make_unique<TempDir>();
        certificates_ = MakeFiasTestCertificates(dir_->Folder());
    }
    static void TearDownTestSuite() { dir_.reset(); }

    // Host keeps its default, 127.0.0.1. Two empty strings give a client that shows no
    // certificate, as StartTls tests CertFile for being empty.
    static ClientTls Trusting(const std::string& cert, const std::string& key)
    {
        return {certificates_.CaFile, cert, key};
    }

    static inline std::unique_ptr<TempDir> dir_;
    static inline FiasTestCertificates certificates_;
};

TEST_F(FiasControllerTlsTest, CarriesRecordsForAClientWithACertificateOfTheCa)
{
    FiasController controller(certificates_.Server());
    // The constructor returns only after the handshake, while this thread has not called Accept
    // yet, so the controller has to do its part of the handshake by itself.
    Client client(controller.Port(), Trusting(certificates_.ClientCert, certificates_.ClientKey));
    ASSERT_TRUE(client.TlsUp());
    ASSERT_TRUE(controller.Accept(2s));

    // The second frame is split over two TLS writes, so reassembly is tried on decrypted data too.
    ASSERT_TRUE(client.Send(Frame("LD|IFDL|") + "\x02LR|RIKA|"));
    ASSERT_TRUE(client.Send("FLASKC|\x03"));
    EXPECT_EQ(controller.Receive(2s), "LD|IFDL|");
    EXPECT_EQ(controller.Receive(2s), "LR|RIKA|FLASKC|");
    ASSERT_TRUE(controller.Send("LA|DA250314|TI101500|"));
    EXPECT_EQ(client.ReadRecord(), "LA|DA250314|TI101500|");

    // An orderly close ends the TLS session with close_notify.
    controller.Close();
    EXPECT_EQ(client.WaitForEnd(2000), Outcome::Closed);
    EXPECT_EQ(controller.TlsFailures(), 0);
}

TEST_F(FiasControllerTlsTest, RefusesAClientWithoutACertificateOfTheCa)
{
    struct Case {
        const char* name;
        std::string cert, key;
    };
    const std::vector<Case> cases = {
        {"certificate of another CA", certificates_.WrongClientCert, certificates_.WrongClientKey},
        {"no certificate", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FiasController controller(certificates_.Server());
        Client client(controller.Port(), Trusting(c.cert, c.key));
        // The client may finish its part of the handshake before the controller refuses.
        const Outcome end = client.WaitForEnd(2000);
        EXPECT_TRUE(end == Outcome::Failed || end == Outcome::Closed || end == Outcome::Reset);
        EXPECT_TRUE(controller.AwaitTlsFailure(2s));
        EXPECT_NE(controller.LastTlsError(), "");
        EXPECT_FALSE(controller.Accept(50ms));
        // The TCP connection is counted although its handshake failed, but Accept never hands it
        // out.
        EXPECT_EQ(controller.Connections(), 1);
    }
}

TEST_F(FiasControllerTlsTest, ServerCertificatesAreTrustedOrNotAsMeant)
{
    const ClientTls client = Trusting(certificates_.ClientCert, certificates_.ClientKey);
    {
        FiasController controller(certificates_.Server());
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            SCOPED_TRACE(host);
            ClientTls named = client;
            named.Host = host;
            // The temporary client connects, is asked and closes again within the statement, so
            // each name gets a connection of its own.
            EXPECT_TRUE(Client(controller.Port(), named).TlsUp());
        }
        ClientTls otherName = client;
        otherName.Host = "127.0.0.2";
        EXPECT_FALSE(Client(controller.Port(), otherName).TlsUp());
    }
    {
        FiasController controller(certificates_.WrongServer());
        EXPECT_FALSE(Client(controller.Port(), client).TlsUp());
        // It is the client that refuses here; the controller must notice the broken handshake as a
        // failure on its side too.
        EXPECT_TRUE(controller.AwaitTlsFailure(2s));
        EXPECT_FALSE(controller.Accept(50ms));
    }
}

TEST_F(FiasControllerTlsTest, KeysAreForTheOwnerOnly)
{
    for (const std::string& key : {certificates_.ServerKey, certificates_.ClientKey,
                                   certificates_.WrongServerKey, certificates_.WrongClientKey}) {
        SCOPED_TRACE(key);
        struct stat st{};
        // Stops the test when the file is missing; the zeroed st would otherwise be compared as if
        // it were the file's mode.
        ASSERT_EQ(::stat(key.c_str(), &st), 0);
        // The mask drops the file-type bits. 0600 is read and write for the owner alone; a key
        // with mode 0644 would fail.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}
