// Door-lock requests that wait at the encoder station: arrival order, a client that has gone
// gets no card, the wait bound, and requests that need no encoder never wait.

#include <atomic>
#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "ServiceFixture.h"
#include "net/NetTestSupport.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using Rows_t = std::vector<std::vector<std::string>>;
using Clock = std::chrono::steady_clock;

namespace {

long long MsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

size_t Count(const std::vector<std::string>& entries, const std::string& text)
{
    return static_cast<size_t>(std::count(entries.begin(), entries.end(), text));
}

class EncoderQueueTest : public ServiceFixture {};

// The client closed its connection while its request waited: no card, no record.
TEST_F(EncoderQueueTest, AClientThatHasGoneGetsNoCardNoRecordAndOneLogLine)
{
    Option.SaveDoorlockRecord = true;
    Option.UseNativeDoorlockDb = true;
    for (const char* request : {"IssueCard", "ReadCard", "EraseCard"}) {
        RecordingConnection connection;
        connection.Gone = true;
        TDoorlockMessageHandler handler(Log, Services);
        const std::string xml = std::string(request) == "IssueCard"
                                    ? IssueRequest{}.Xml()
                                    : "<R type=\""s + request + "\"/>";
        handler.HandleRequest(connection, xml);
        Settle();
        EXPECT_EQ(connection.Writes, 0) << request;
        EXPECT_EQ(Count(LogEntries(), "客户端已断开,未执行"s + request), 1u) << request;
    }
    EXPECT_TRUE(Device.Issued.empty());
    EXPECT_EQ(Device.Reads + Device.Erases, 0);
    EXPECT_TRUE(Rows("SELECT * FROM T_IssueCardRecord").empty());
    EXPECT_TRUE(Rows("SELECT * FROM T_Room").empty());
}

// Past the bound the request is answered as its type's failure, with a line of ours.
TEST_F(EncoderQueueTest, ARequestPastTheWaitBoundIsAnsweredAsAFailureOfItsType)
{
    Option.EncoderWaitSeconds = 1;
    Option.SaveDoorlockRecord = true;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> atEncoder;
    Device.OnIssue = [released, &atEncoder] {
        atEncoder.set_value();
        released.wait_for(5s);
    };

    // The first request finds the encoder free and runs on its own worker.
    RecordingConnection busy;
    std::thread worker([&] { TDoorlockMessageHandler(Log, Services).HandleRequest(busy, IssueRequest{}.Xml()); });
    atEncoder.get_future().wait();
    const auto start = Clock::now();
    struct Waiting {
        std::string xml, answer;
        RecordingConnection connection;
        std::atomic<long long> answeredAfterMs{-1};
        Gate answered;
    };
    Waiting waiting[3];
    waiting[0].xml = IssueRequest{.Room = "02"}.Xml();
    waiting[0].answer = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                        "<ResultMessage>发卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s;
    waiting[1].xml = "<R type=\"ReadCard\"/>";
    waiting[1].answer = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                        "<ResultMessage>读卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s;
    waiting[2].xml = "<R type=\"EraseCard\"/>";
    waiting[2].answer = "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
                        "<ResultMessage>注销卡失败 </ResultMessage><CardNo>0</CardNo></DoorResponse>\0"s;
    for (Waiting& w : waiting) {
        w.connection.OnWrite = [&w, start] {
            w.answeredAfterMs = MsSince(start);
            w.answered.Open();
        };
        TDoorlockMessageHandler(Log, Services).HandleRequest(w.connection, w.xml);
    }
    // Answered at the bound, while the encoder is still busy with the first card.
    for (Waiting& w : waiting) {
        EXPECT_TRUE(w.answered.Wait(3000ms));
        EXPECT_GE(w.answeredAfterMs, 900);
        EXPECT_LT(w.answeredAfterMs, 2500);
        EXPECT_EQ(w.connection.Bytes, w.answer);
    }
    release.set_value();
    worker.join();
    Settle();
    EXPECT_EQ(Device.Issued.size(), 1u);
    EXPECT_EQ(Device.Reads + Device.Erases, 0);
    const auto entries = LogEntries();
    for (const char* type : {"IssueCard", "ReadCard", "EraseCard"})
        EXPECT_EQ(Count(entries, "等待卡机超过1秒,未执行"s + type), 1u) << type;
    // Only the card that reached the encoder has a record.
    EXPECT_EQ(Rows("SELECT RoomNo FROM T_IssueCardRecord"), (Rows_t{{"000101"}}));
}

TEST_F(EncoderQueueTest, WithoutABoundARequestWaitsForItsTurn)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> atEncoder;
    Device.OnIssue = [released, &atEncoder] {
        atEncoder.set_value();
        released.wait_for(5s);
    };
    RecordingConnection busy, waiting;
    // The first request finds the encoder free and runs on its own worker.
    std::thread worker([&] { TDoorlockMessageHandler(Log, Services).HandleRequest(busy, IssueRequest{}.Xml()); });
    atEncoder.get_future().wait();
    TDoorlockMessageHandler(Log, Services).HandleRequest(waiting, "<R type=\"ReadCard\"/>");
    // Longer than the shortest bound there is (1 s): the request must still be waiting.
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(waiting.Writes, 0);
    release.set_value();
    worker.join();
    Settle();
    EXPECT_EQ(Device.Reads, 1);
    EXPECT_NE(waiting.Bytes.find("读卡成功"), std::string::npos);
}

// --- Through the listener, with real connections ---

class EncoderQueueListenerTest : public ServiceFixture {
protected:
    EncoderQueueListenerTest()
        : listener([this](RequestConnection& connection, const std::string& text) {
              TDoorlockMessageHandler(Log, Services).HandleRequest(connection, text);
          })
    {
        listener.Start(0);
    }
    ~EncoderQueueListenerTest() override
    {
        listener.Stop();
        Settle();
    }

    // Stopped and destroyed before the station and everything else.
    TcpListener listener;
};

// Twenty slow issues queued (more than the listener has workers) hold no worker: a
// request that needs no encoder is closed at once.
TEST_F(EncoderQueueListenerTest, TwentyQueuedIssuesHoldNoWorkerAndAnUnknownTypeIsClosedAtOnce)
{
    Gate encoderBusy;
    Device.OnIssue = [&encoderBusy] {
        encoderBusy.Open();
        std::this_thread::sleep_for(150ms);  // a slow encoder, so that the issues queue up
    };
    std::vector<std::unique_ptr<LoopbackClient>> desks;
    for (int i = 0; i < 20; ++i) {
        desks.push_back(std::make_unique<LoopbackClient>(listener.Port()));
        ASSERT_TRUE(desks.back()->Send(IssueRequest{.Room = std::to_string(i)}.Xml() + '\0'));
    }
    ASSERT_TRUE(encoderBusy.Wait());

    const auto start = Clock::now();
    LoopbackClient other(listener.Port());
    ASSERT_TRUE(other.Send("<R type=\"FormatCard\"/>"s + '\0'));
    const LoopbackClient::Reply reply = other.ReadToEnd();
    const long long waitedMs = MsSince(start);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_LT(waitedMs, 500) << "a request that needs no encoder waited behind the queue";
    std::printf("[ measure ] unknown type behind 20 queued issues closed after %lld ms\n", waitedMs);

    // Every queued desk still gets its card (in the order the requests reached the station,
    // which the listener's parallel reading may mix; the station's order is tested above).
    for (auto& desk : desks) {
        const LoopbackClient::Reply answer = desk->ReadToEnd();
        EXPECT_NE(answer.bytes.find("发卡成功"), std::string::npos);
    }
    Settle();
    std::vector<std::string> rooms, expected;
    for (const IssueCall& call : Device.Issued) rooms.push_back(call.RoomNo);
    for (int i = 0; i < 20; ++i) expected.push_back(std::to_string(i));
    std::sort(rooms.begin(), rooms.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rooms, expected);
}

// With real connections: five desks give up while the encoder is busy.
TEST_F(EncoderQueueListenerTest, FiveDesksThatGiveUpGetNoCards)
{
    Option.SaveDoorlockRecord = true;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> issues{0};
    Gate atEncoder;
    Device.OnIssue = [&issues, &atEncoder, released] {
        if (issues++ == 0) {
            atEncoder.Open();
            released.wait_for(5s);
        }
    };
    LoopbackClient first(listener.Port());
    ASSERT_TRUE(first.Send(IssueRequest{.Room = "first"}.Xml() + '\0'));
    ASSERT_TRUE(atEncoder.Wait());
    {
        std::vector<std::unique_ptr<LoopbackClient>> desks;
        for (int i = 0; i < 5; ++i) {
            desks.push_back(std::make_unique<LoopbackClient>(listener.Port()));
            ASSERT_TRUE(desks.back()->Send(IssueRequest{.Room = "gone" + std::to_string(i)}.Xml() + '\0'));
        }
        ASSERT_TRUE(WaitUntil([&] { return Station.Waiting() >= 5; }));
    }  // the five desks give up and close their connections
    release.set_value();
    EXPECT_NE(first.ReadToEnd().bytes.find("发卡成功"), std::string::npos);
    Settle();
    ASSERT_EQ(Device.Issued.size(), 1u);
    EXPECT_EQ(Device.Issued[0].RoomNo, "first");
    EXPECT_EQ(Rows("SELECT RoomNo FROM T_IssueCardRecord"), (Rows_t{{"0001first"}}));
    EXPECT_EQ(Count(LogEntries(), "客户端已断开,未执行IssueCard"), 5u);
}

// Stopping the listener while cards wait: every connection closes, nothing more reaches the
// encoder, and the stop does not wait for the queue.
TEST_F(EncoderQueueListenerTest, StoppingTheListenerDropsWhatWaitsAndFinishesTheRunningOne)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> issues{0};
    Gate atEncoder;
    Device.OnIssue = [&issues, &atEncoder, released] {
        if (issues++ == 0) {
            atEncoder.Open();
            released.wait_for(5s);
        }
    };
    std::vector<std::unique_ptr<LoopbackClient>> desks;
    for (int i = 0; i < 6; ++i) {
        desks.push_back(std::make_unique<LoopbackClient>(listener.Port()));
        ASSERT_TRUE(desks.back()->Send(IssueRequest{.Room = std::to_string(i)}.Xml() + '\0'));
        if (i == 0) {
            ASSERT_TRUE(atEncoder.Wait());
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return Station.Waiting() >= 5; }));
    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);  // the running issue ends while Stop waits for it
        release.set_value();
    });
    const auto start = Clock::now();
    EXPECT_TRUE(listener.Stop());
    EXPECT_LT(MsSince(start), 3000);
    releaser.join();
    for (auto& desk : desks) EXPECT_TRUE(desk->ReadToEnd().closed);
    Settle();
    EXPECT_EQ(Device.Issued.size(), 1u);
}

}  // namespace
