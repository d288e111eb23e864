#include "net/TcpListener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "net/NetTestSupport.h"

namespace {

using namespace std::chrono_literals;

const std::string kZero(1, '\0');

struct Exchange {
    std::vector<std::string> pieces;  // sent one after another with a short pause between
    bool served;
    size_t servedLength;
};

bool Readable(const LoopbackClient& client, std::chrono::milliseconds limit)
{
    pollfd p{client.Fd(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The listener's own descriptor for a client's connection (the listener runs in this
// process), or -1.
int ServerEndOf(const LoopbackClient& client)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(client.Fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in peer{};
        length = sizeof peer;
        if (fd != client.Fd() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && peer.sin_port == local.sin_port &&
            peer.sin_addr.s_addr == local.sin_addr.s_addr)
            return fd;
    }
    return -1;
}

// Waits until the listener has accepted the connection and taken every byte the client sent
// out of its socket.
bool ServerHasRead(LoopbackClient& client)
{
    int server = -1;
    if (!client.WaitUntilDelivered() || !WaitUntil([&] { return (server = ServerEndOf(client)) >= 0; }))
        return false;
    return WaitUntil([server] {
        int unread = 0;
        return ::ioctl(server, FIONREAD, &unread) == 0 && unread == 0;
    });
}

class TcpListenerTest : public ::testing::Test {
protected:
    void StartListener(unsigned workers = 8, TcpListener::Report report = {})
    {
        listener_ = std::make_unique<TcpListener>(recorder_.Serve(), workers, std::move(report));
        listener_->Start(0);
        ASSERT_TRUE(listener_->Active());
        ASSERT_GT(listener_->Port(), 0);
    }

    LoopbackClient::Reply Ask(const std::string& bytes)
    {
        LoopbackClient client(listener_->Port());
        client.Send(bytes);
        return client.ReadToEnd();
    }

    Recorder recorder_;
    std::unique_ptr<TcpListener> listener_;
};

TEST_F(TcpListenerTest, RequestSizeLimitHoldsWhateverTheChunking)
{
    const std::string max(TcpListener::kMaxRequestBytes, 'a');
    const std::vector<Exchange> cases = {
        {{max + kZero}, true, max.size()},
        {{max.substr(0, 9000), max.substr(9000), kZero}, true, max.size()},
        {{max + kZero + "ignored tail"}, true, max.size()},
        {{max + "a" + kZero}, false, 0},
        {{max.substr(0, 16000), std::string(385, 'a') + kZero}, false, 0},
        {{max + "a"}, false, 0},  // refused before any 0x00 arrives
        {{std::string(40000, 'a') + kZero}, false, 0},
    };
    StartListener();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        const size_t callsBefore = recorder_.Texts().size();
        LoopbackClient client(listener_->Port());
        // The pause makes each piece arrive as a read of its own: the chunking under test.
        for (const auto& piece : cases[i].pieces) {
            client.Send(piece);
            std::this_thread::sleep_for(10ms);
        }
        const auto reply = client.ReadToEnd();
        EXPECT_TRUE(reply.closed);
        const auto texts = recorder_.Texts();
        if (cases[i].served) {
            ASSERT_EQ(texts.size(), callsBefore + 1);
            EXPECT_EQ(texts.back().size(), cases[i].servedLength);
            EXPECT_EQ(reply.bytes, Recorder::Answer(texts.back()));
        } else {
            EXPECT_EQ(texts.size(), callsBefore);
            EXPECT_EQ(reply.bytes, "");
        }
    }
}

TEST_F(TcpListenerTest, OnlyTheFirstRequestOfAConnectionIsServed)
{
    StartListener();
    const auto reply = Ask("A" + kZero + "B" + kZero);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, Recorder::Answer("A"));
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"A"});
}

TEST_F(TcpListenerTest, RequestTextReachesTheHandlerDecoded)
{
    // The handler is told when an empty text stands for bytes that were not UTF-8.
    struct Case { std::string sent; std::string expected; bool notUtf8; };
    const std::vector<Case> cases = {
        {"", "", false},                                                // a lone 0x00
        {"<Door type=\"ReadCard\"/>\r\n", "<Door type=\"ReadCard\"/>\r\n", false},
        {"\xEF\xBB\xBF<a>\xE6\x88\xBF</a>", "\xEF\xBB\xBF<a>\xE6\x88\xBF</a>", false},
        {"\xF0\x9F\x94\x91", "\xF0\x9F\x94\x91", false},              // four-byte character
        {"ab\xC3(cd", "", true},                                       // missing continuation
        {"\xC0\xAF", "", true},                                        // overlong '/'
        {"\xED\xA0\x80", "", true},                                    // surrogate
        {"abc\xE6\x88", "", true},                                     // cut short
        {"<a>\xB7\xBF</a>", "", true},                                  // GBK bytes
    };
    StartListener();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sent));
        const auto reply = Ask(c.sent + kZero);
        EXPECT_TRUE(reply.closed);
        ASSERT_FALSE(recorder_.Texts().empty());
        EXPECT_EQ(recorder_.Texts().back(), c.expected);
        EXPECT_EQ(recorder_.NotUtf8().back(), c.notUtf8);
        EXPECT_EQ(reply.bytes, Recorder::Answer(c.expected));
    }
    EXPECT_EQ(recorder_.Texts().size(), cases.size());
}

TEST_F(TcpListenerTest, ClosingBeforeTheTerminatorCallsNoHandler)
{
    StartListener();
    {
        LoopbackClient client(listener_->Port());
        client.Send("<Door type=\"ReadCard\"/>");
    }
    const auto reply = Ask("next" + kZero);
    EXPECT_EQ(reply.bytes, Recorder::Answer("next"));
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"next"});
}

TEST_F(TcpListenerTest, IdleClientsHoldNoWorker)
{
    StartListener(1);
    LoopbackClient silent(listener_->Port());
    LoopbackClient partial(listener_->Port());
    partial.Send("<Door");
    std::vector<std::unique_ptr<LoopbackClient>> crowd;
    // A round trip every few connections lets the server drain its short accept queue;
    // overrunning it would only make the kernel retry the connects a second later.
    for (int i = 0; i < 300; ++i) {
        crowd.push_back(std::make_unique<LoopbackClient>(listener_->Port()));
        if (i % 10 == 9) {
            ASSERT_EQ(Ask("ping" + kZero).bytes, Recorder::Answer("ping"));
        }
    }

    EXPECT_TRUE(silent.StillOpen());
    EXPECT_TRUE(partial.StillOpen());
    EXPECT_TRUE(crowd.back()->StillOpen());

    // The partial request can still be completed and served.
    partial.Send("/>" + kZero);
    EXPECT_EQ(partial.ReadToEnd().bytes, Recorder::Answer("<Door/>"));
}

TEST_F(TcpListenerTest, AThrowingHandlerEndsOnlyItsConnection)
{
    TcpListener listener(
        [](RequestConnection& connection, const std::string& text) {
            if (text == "std") throw std::runtime_error("handler failed");
            if (text == "other") throw 42;
            if (text == "late") {
                connection.Write("partial");
                throw std::runtime_error("failed after writing");
            }
            connection.Write("ok" + kZero);
        },
        2);
    listener.Start(0);
    for (const char* text : {"std", "other"}) {
        LoopbackClient client(listener.Port());
        client.Send(text + kZero);
        const auto reply = client.ReadToEnd();
        EXPECT_TRUE(reply.closed) << text;
        EXPECT_EQ(reply.bytes, "") << text;

        LoopbackClient next(listener.Port());
        next.Send("fine" + kZero);
        EXPECT_EQ(next.ReadToEnd().bytes, "ok" + kZero) << text;
    }
    LoopbackClient late(listener.Port());
    late.Send("late" + kZero);
    const auto reply = late.ReadToEnd();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "partial");
}

TEST_F(TcpListenerTest, ALargeAnswerIsWrittenWhole)
{
    // Far more than a socket buffer holds, so the write has to wait for the reader.
    const std::string answer = std::string(4 * 1024 * 1024, 'x') + kZero;
    Gate written;
    TcpListener listener([&](RequestConnection& connection, const std::string&) {
        connection.Write(answer);
        written.Open();
    });
    listener.Start(0);
    LoopbackClient client(listener.Port());
    client.Send("big" + kZero);
    // Write returns once the socket buffers are full; only then does the client start reading.
    ASSERT_TRUE(written.Wait());
    const auto reply = client.ReadToEnd();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes.size(), answer.size());
    EXPECT_TRUE(reply.bytes == answer);
}

TEST_F(TcpListenerTest, BytesAfterTheTerminatorDoNotCutTheAnswerShort)
{
    // Unread bytes at close make the kernel reset the connection, which throws away whatever
    // part of the answer is still in the send buffer (and, on some clients, what was received).
    const std::string answer = std::string(4 * 1024 * 1024, 'x') + kZero;
    std::atomic<Gate*> written{nullptr};
    TcpListener listener([&](RequestConnection& connection, const std::string&) {
        connection.Write(answer);
        written.load()->Open();
    });
    listener.Start(0);
    for (const size_t tail : {size_t{100}, size_t{32 * 1024}}) {
        SCOPED_TRACE("tail of " + std::to_string(tail));
        Gate thisRequest;
        written = &thisRequest;
        LoopbackClient client(listener.Port());
        client.Send("big" + kZero + std::string(tail, 't'));
        // The request has been taken and the buffers are full of answer.
        ASSERT_TRUE(thisRequest.Wait());
        client.Send("late" + kZero);
        // The late bytes lie unread at the server's end before the client reads the answer.
        ASSERT_TRUE(client.WaitUntilDelivered());
        const auto reply = client.ReadToEnd();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes.size(), answer.size());
        EXPECT_TRUE(reply.bytes == answer);
    }
}

TEST_F(TcpListenerTest, StopDoesNotWaitForClientsThatKeepTheirSideOpen)
{
    StartListener();
    LoopbackClient client(listener_->Port());
    client.Send("x" + kZero);
    const auto reply = client.ReadToEnd();  // the answer, then the server's end of sending
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, Recorder::Answer("x"));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(listener_->Stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST_F(TcpListenerTest, StopClosesIdleConnections)
{
    StartListener();
    std::vector<std::unique_ptr<LoopbackClient>> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(std::make_unique<LoopbackClient>(listener_->Port()));
    idle[1]->Send("half a request");
    ASSERT_EQ(Ask("x" + kZero).bytes, Recorder::Answer("x"));  // all three are accepted by now

    EXPECT_TRUE(listener_->Stop());
    EXPECT_FALSE(listener_->Active());
    for (auto& client : idle) {
        const auto reply = client->ReadToEnd();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
    }
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"x"});
    LoopbackClient refused;
    EXPECT_THROW(refused.Connect(listener_->Port()), std::runtime_error);
}

TEST_F(TcpListenerTest, StopWaitsForTheRunningHandlerAndDropsQueuedRequests)
{
    Gate entered;
    Gate release;
    std::atomic<int> calls{0};
    std::atomic<bool> handlerDone{false};
    std::atomic<bool> writeFailed{false};
    TcpListener listener(
        [&](RequestConnection& connection, const std::string&) {
            ++calls;
            entered.Open();
            release.Wait();
            try {
                connection.Write("too late" + kZero);
            } catch (const std::system_error&) {
                writeFailed = true;
            }
            handlerDone = true;
        },
        1);
    listener.Start(0);
    LoopbackClient running(listener.Port());
    running.Send("first" + kZero);
    ASSERT_TRUE(entered.Wait());
    LoopbackClient queued(listener.Port());
    queued.Send("second" + kZero);
    // Read by the listener, the second request waits for the one worker.
    ASSERT_TRUE(ServerHasRead(queued));

    auto stopped = std::async(std::launch::async, [&] { return listener.Stop(); });
    // Stop must still be waiting for the handler after this while.
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout);
    release.Open();
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(handlerDone);
    EXPECT_TRUE(writeFailed);
    EXPECT_EQ(calls, 1);
    for (auto* client : {&running, &queued}) {
        const auto reply = client->ReadToEnd();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
    }
}

TEST_F(TcpListenerTest, DestructionWaitsForARunningHandler)
{
    Gate entered;
    auto state = std::make_shared<std::atomic<int>>(0);
    auto listener = std::make_unique<TcpListener>([&entered, state](RequestConnection&, const std::string&) {
        entered.Open();
        std::this_thread::sleep_for(300ms);  // a slow handler, still running at the destruction
        *state = 1;
    });
    listener->Start(0);
    LoopbackClient client(listener->Port());
    client.Send("x" + kZero);
    ASSERT_TRUE(entered.Wait());
    listener.reset();
    EXPECT_EQ(*state, 1);
}

TEST_F(TcpListenerTest, PortInUseFailsWithTheBindMessage)
{
    StartListener();
    TcpListener second(recorder_.Serve());
    try {
        second.Start(listener_->Port());
        FAIL() << "a second listener bound the same port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(Ask("still" + kZero).bytes, Recorder::Answer("still"));
}

TEST_F(TcpListenerTest, InvalidPortAndSecondStartAreRefused)
{
    TcpListener listener(recorder_.Serve());
    EXPECT_THROW(listener.Start(65536), std::runtime_error);
    EXPECT_THROW(listener.Start(-1), std::runtime_error);
    EXPECT_FALSE(listener.Active());
    listener.Start(0);
    EXPECT_THROW(listener.Start(0), std::logic_error);
    EXPECT_TRUE(listener.Stop());
}

int HighestOpenDescriptor()
{
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    return highest;
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Open connections are served meanwhile, and the trouble is told once per episode, not once
// per retry.
TEST_F(TcpListenerTest, RunningOutOfDescriptorsNeitherSpinsNorStopsAccepting)
{
    ReportedLines told;
    StartListener(8, told.Report());
    std::vector<std::unique_ptr<LoopbackClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(std::make_unique<LoopbackClient>());

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(HighestOpenDescriptor() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;  // take any free numbers below the limit too
    for (int fd; (fd = ::dup(clients[0]->Fd())) >= 0;) fillers.push_back(fd);

    for (auto& client : clients) client->Connect(listener_->Port());  // the server cannot accept
    const bool failing = told.WaitFor("Cannot accept connections", 5000ms);
    // The CPU time the process takes over a stretch of being out of descriptors.
    const double cpuBefore = ProcessCpuSeconds();
    std::this_thread::sleep_for(400ms);
    const double cpuUsed = ProcessCpuSeconds() - cpuBefore;

    for (int fd : fillers) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(failing) << "accepting never failed";
    EXPECT_LT(cpuUsed, 0.15) << "the accept loop spins while out of descriptors";

    for (int i = 0; i < 3; ++i) {
        clients[i]->Send("after " + std::to_string(i) + kZero);
        EXPECT_EQ(clients[i]->ReadToEnd().bytes, Recorder::Answer("after " + std::to_string(i)));
    }
    const std::vector<std::string> lines = told.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("Cannot accept connections (Too many open files); open connections "
                             "are still served, accepting is retried every 100 ms.", 0), 0u)
        << lines[0];
    EXPECT_EQ(lines[1], "Accepting connections again.");
}

// Clients that connect and never finish a request are closed once the time is up, whether
// they sent nothing or part of one; each address is told once, and a request completed in
// time is served as usual.
TEST_F(TcpListenerTest, ARequestNotCompletedInTimeIsClosed)
{
    ReportedLines told;
    TcpListener listener(recorder_.Serve(), 2, told.Report(), 400ms);
    listener.Start(0);
    LoopbackClient silent(listener.Port());
    LoopbackClient partial(listener.Port());
    partial.Send("<Door");
    LoopbackClient slow(listener.Port());
    slow.Send("<Re");

    std::this_thread::sleep_for(100ms);  // a slow client, but well within the time
    slow.Send("ad/>" + kZero);
    EXPECT_EQ(slow.ReadToEnd().bytes, Recorder::Answer("<Read/>"));

    for (LoopbackClient* client : {&silent, &partial}) {
        ASSERT_TRUE(Readable(*client, 5000ms));
        const auto reply = client->ReadToEnd();
        EXPECT_TRUE(reply.closed);
        EXPECT_EQ(reply.bytes, "");
    }
    EXPECT_EQ(recorder_.Texts(), std::vector<std::string>{"<Read/>"});
    EXPECT_EQ(told.Mentioning("Closed a connection from 127.0.0.1: no whole request within 0.4 s"), 1u);
    LoopbackClient after(listener.Port());
    after.Send("after" + kZero);
    EXPECT_EQ(after.ReadToEnd().bytes, Recorder::Answer("after"));
}

// An answer the client does not read is sent by the I/O thread, not by a worker, so the one
// worker serves the next client meanwhile; a client that has not taken the whole answer when
// the time is up is dropped and told once, one that reads slowly but in time gets it whole.
TEST_F(TcpListenerTest, AnAnswerThatIsNotTakenHoldsNoWorkerAndIsDroppedInTime)
{
    const std::string big = std::string(8 * 1024 * 1024, 'x') + kZero;
    ReportedLines told;
    TcpListener listener(
        [&big](RequestConnection& connection, const std::string& text) {
            connection.Write(text == "big" ? big : "small" + kZero);
        },
        1, told.Report(), 3000ms);
    listener.Start(0);

    LoopbackClient stuck(listener.Port());
    stuck.Send("big" + kZero);
    LoopbackClient slowReader(listener.Port());
    slowReader.Send("big" + kZero);
    LoopbackClient next(listener.Port());
    next.Send("ping" + kZero);
    ASSERT_TRUE(Readable(next, 1500ms)) << "the worker is held by a client that does not read";
    EXPECT_EQ(next.ReadToEnd().bytes, "small" + kZero);

    std::this_thread::sleep_for(200ms);  // a client slow to start reading, but within the time
    const auto whole = slowReader.ReadToEnd();
    EXPECT_TRUE(whole.closed);
    EXPECT_TRUE(whole.bytes == big) << whole.bytes.size();

    const std::string dropped = "Dropped a connection from 127.0.0.1: the answer was not taken within 3 s";
    ASSERT_TRUE(told.WaitFor(dropped, 8000ms));
    const auto cut = stuck.ReadToEnd();
    EXPECT_TRUE(cut.closed);
    EXPECT_LT(cut.bytes.size(), big.size());
    EXPECT_EQ(told.Mentioning(dropped), 1u);
}

// A burst far beyond a short listen queue: every connection is served, and none waits for
// the client's one-second retry of a dropped connection request.
TEST_F(TcpListenerTest, ABurstOfConnectionsIsServedWithoutRetryStalls)
{
    constexpr int kBurst = 2000;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 2 * kBurst + 200) GTEST_SKIP() << "needs " << 2 * kBurst + 200 << " descriptors";
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    StartListener();

    struct Client {
        int fd = -1;
        bool sent = false;
        std::string received;
        std::chrono::steady_clock::time_point start;
        std::chrono::steady_clock::duration took{};
    };
    std::vector<Client> clients(kBurst);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(listener_->Port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (Client& c : clients) {
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_GE(c.fd, 0);
        c.start = std::chrono::steady_clock::now();
        const int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << errno;
    }
    // Send once connected, read to the answer's 0x00; the whole burst gets 30 s.
    int done = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (done < kBurst && std::chrono::steady_clock::now() < deadline) {
        std::vector<pollfd> fds;
        std::vector<Client*> owners;
        for (Client& c : clients) {
            if (c.fd < 0) continue;
            fds.push_back({c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
            owners.push_back(&c);
        }
        if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
        for (size_t i = 0; i < fds.size(); ++i) {
            Client& c = *owners[i];
            if (fds[i].revents == 0) continue;
            if (!c.sent) {
                const std::string request = "burst" + kZero;
                c.sent = ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(request.size());
                if (!c.sent) ADD_FAILURE() << "send failed: " << errno;
                if (!c.sent) { ::close(c.fd); c.fd = -1; ++done; }
                continue;
            }
            char buffer[256];
            const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) c.received.append(buffer, static_cast<size_t>(n));
            if (n <= 0 || c.received.find('\0') != std::string::npos) {
                c.took = std::chrono::steady_clock::now() - c.start;
                ::close(c.fd);
                c.fd = -1;
                ++done;
            }
        }
    }
    int answered = 0, stalled = 0;
    for (Client& c : clients) {
        if (c.fd >= 0) ::close(c.fd);
        if (c.received == Recorder::Answer("burst")) ++answered;
        if (c.took >= 1s) ++stalled;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(answered, kBurst);
    // A busy machine may delay a few; a dropped request delays many by a full second.
    EXPECT_LE(stalled, kBurst / 100) << stalled << " connections waited a second or more";
}

// A handler that answers later holds its connection: the worker is free at once, the
// connection stays open until the last handle goes, and ClientGone tells whether the client
// is still there (bytes after the request do not count as gone; the client's close does).
TEST_F(TcpListenerTest, AHeldConnectionOutlivesItsHandlerAndKnowsWhenTheClientHasGone)
{
    std::mutex mutex;
    std::condition_variable added;
    std::vector<std::shared_ptr<RequestConnection>> held;
    TcpListener listener(
        [&](RequestConnection& connection, const std::string&) {
            {
                std::lock_guard lock(mutex);
                held.push_back(connection.Hold());
            }
            added.notify_all();
        },
        1);  // one worker: a handler that still held it would block the second request
    listener.Start(0);
    LoopbackClient stays(listener.Port());
    stays.Send("a" + kZero + "extra bytes");
    LoopbackClient leaves(listener.Port());
    leaves.Send("b" + kZero);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(added.wait_for(lock, 5s, [&] { return held.size() == 2; }));
    }
    // Time for a connection closed when its handler returned to show as closed.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(stays.StillOpen());
    EXPECT_TRUE(leaves.StillOpen());

    std::shared_ptr<RequestConnection> first, second;
    {
        std::lock_guard lock(mutex);
        first = held[0];
        second = held[1];
        held.clear();
    }
    EXPECT_FALSE(first->ClientGone());
    EXPECT_FALSE(second->ClientGone());
    ::shutdown(leaves.Fd(), SHUT_RDWR);  // this client gives up
    ASSERT_TRUE(WaitUntil([&] { return first->ClientGone() || second->ClientGone(); }));
    // Whichever of the two the "b" client was, exactly one has gone.
    const bool firstGone = first->ClientGone();
    const bool secondGone = second->ClientGone();
    EXPECT_NE(firstGone, secondGone);
    std::shared_ptr<RequestConnection>& alive = firstGone ? second : first;
    alive->Write("answer" + kZero);
    EXPECT_TRUE(Readable(stays, 5000ms));  // the answer has arrived
    first.reset();
    second.reset();  // the last handles: both connections end
    const auto reply = stays.ReadToEnd();
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "answer" + kZero);
    EXPECT_TRUE(listener.Stop());
}

// Stopping waits for held connections as for running handlers, and shuts them down so that
// their holders see the client as gone.
TEST_F(TcpListenerTest, StoppingShutsHeldConnectionsDownAndWaitsForTheirHandles)
{
    std::promise<std::shared_ptr<RequestConnection>> handed;
    TcpListener listener([&](RequestConnection& connection, const std::string&) {
        handed.set_value(connection.Hold());
    });
    listener.Start(0);
    LoopbackClient client(listener.Port());
    client.Send("x" + kZero);
    std::shared_ptr<RequestConnection> handle = handed.get_future().get();
    std::atomic<bool> goneWhenStopped{false};
    std::thread holder([&handle, &goneWhenStopped] {
        std::this_thread::sleep_for(300ms);  // holds the connection a while; Stop waits for it
        goneWhenStopped = handle->ClientGone();
        handle.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(listener.Stop());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    holder.join();
    EXPECT_TRUE(goneWhenStopped);
    EXPECT_TRUE(client.ReadToEnd().closed);
}

// A handler that never blocks is served on the thread that read the request: every request on
// one thread, no worker started; its held connections answer later as any other, and stopping
// still waits for them.
TEST_F(TcpListenerTest, ANeverBlockingHandlerIsServedWhereTheRequestWasRead)
{
    std::mutex mutex;
    std::set<std::thread::id> servedOn;
    std::shared_ptr<RequestConnection> later;
    auto threadsNow = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto threadsBefore = threadsNow();
    TcpListener listener(
        [&](RequestConnection& connection, const std::string& text) {
            std::lock_guard lock(mutex);
            servedOn.insert(std::this_thread::get_id());
            if (text == "later") later = connection.Hold();
            else connection.Write("at once:" + text + kZero);
        },
        8, {}, {}, true);
    listener.Start(0);
    // The I/O thread, and no pool of workers (a sanitizer may add a thread of its own).
    EXPECT_LE(threadsNow() - threadsBefore, 2);
    for (int i = 0; i < 20; ++i) {
        LoopbackClient client(listener.Port());
        client.Send(std::to_string(i) + kZero);
        EXPECT_EQ(client.ReadToEnd().bytes, "at once:" + std::to_string(i) + kZero);
    }
    LoopbackClient waiting(listener.Port());
    waiting.Send("later" + kZero);
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return later != nullptr;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(servedOn.size(), 1u);
        EXPECT_EQ(servedOn.count(std::this_thread::get_id()), 0u);
    }
    std::thread answerer([&] {
        std::this_thread::sleep_for(300ms);  // answers from a thread of its own, during Stop
        std::lock_guard lock(mutex);
        try {
            later->Write("later" + kZero);
        } catch (const std::system_error&) {
            // Stopping has shut the connection down: the client is gone.
        }
        later.reset();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(listener.Stop());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    answerer.join();
}

// The watchdog's proof of life: a round trip through the I/O thread. A handler stuck on that
// thread makes the listener unresponsive although its port still listens.
TEST(TcpListenerLiveness, ResponsiveOnlyWhileTheIoThreadTurns)
{
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TcpListener listener(
        [&](RequestConnection&, const std::string&) {
            entered.set_value();
            released.wait();
        },
        8, {}, {}, true);
    EXPECT_FALSE(listener.Responsive(200ms));  // not started
    listener.Start(0);
    EXPECT_TRUE(listener.Responsive(2000ms));
    LoopbackClient client(listener.Port());
    client.Send("stuck" + kZero);
    entered.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(listener.Responsive(200ms));
    EXPECT_TRUE(listener.Active());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    release.set_value();
    EXPECT_TRUE(listener.Responsive(2000ms));
    listener.Stop();
    EXPECT_FALSE(listener.Responsive(200ms));
}

}  // namespace
