/*
 * Starts the listening service on free local ports and compares everything it tells its observer
 * with a complete expected list. The observer keeps ordinary lines and bind errors in one prefixed
 * list, so a single comparison covers wording, kind and order. Serve functions either do nothing
 * or count and answer, which tells a client that was turned away from one that was served.
 * Settings are assigned directly to the option object, and tests on refusals also pass a log whose
 * file must hold the same message.
 */
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/GbkCodec.h"
#include "service/InterfaceServiceUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"
#include "support/LoadGenerator.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// Both callbacks append to the same vector, so the order between a line and an error is checked as
// well; the prefix keeps the two kinds apart.
struct RecordingObserver : IServiceObserver {
    void ShowLine(const std::string& line) override { Shown.push_back("line: " + line); }
    void ShowBindError(const std::string& error) override { Shown.push_back("error: " + error); }
    std::vector<std::string> Shown;
};

// For tests in which no client connects: it gives no answer at all.
const TcpListener::Serve kNothing = [](RequestConnection&, const std::string&) {};

TEST(InterfaceService, EachKindListensOnItsPortAndReportsItsLines)
{
    TempDir dir;
    TSysOption option(dir.File("Option.ini"));
    // Each kind gets a port of its own, so a service that took its port from another kind's
    // setting would show up in the Port() check.
    option.DoorlockPortNo = FreePort();
    option.PolicePortNo = FreePort();
    option.MemberPortNo = FreePort();
    struct Case { InterfaceKind kind; int port; const char* startLine; const char* title; };
    const Case cases[] = {
        {InterfaceKind::Doorlock, option.DoorlockPortNo, "门锁接口监听服务器已经启动...", "恒舟Hoteva门锁接口"},
        {InterfaceKind::Police, option.PolicePortNo, "公安接口监听服务器已经启动...", "恒舟Hoteva公安接口"},
        {InterfaceKind::Member, option.MemberPortNo, "会员卡接口监听服务器已经启动...", "恒舟Hoteva会员卡接口"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Declared before the service, hence destroyed after it: the service is given the observer
        // by reference and may still report to it while stopping.
        RecordingObserver observer;
        TInterfaceService service(c.kind, option, kNothing);
        EXPECT_EQ(service.Title(), c.title);
        EXPECT_TRUE(service.Start(observer));
        EXPECT_EQ(service.Port(), c.port);
        service.Stop();
        service.Stop();  // a second stop shows nothing more
        EXPECT_FALSE(service.Active());
        // Comparing the whole list proves that the stop line came exactly once although Stop() ran
        // twice.
        EXPECT_EQ(observer.Shown, (std::vector<std::string>{std::string("line: ") + c.startLine,
                                                            "line: 接口监听服务器已经停止。"}));
    }
}

TEST(InterfaceService, APortInUseIsReportedAfterTheStartLine)
{
    TempDir dir;
    TSysOption option(dir.File("Option.ini"));
    RecordingObserver firstObserver, observer;
    TInterfaceService first(InterfaceKind::Member, option, kNothing);
    // Set after `first` was built but before it starts. The test passes only if the port is read
    // at Start(): otherwise `first` would listen elsewhere and `second` would find this port free.
    option.MemberPortNo = FreePort();
    ASSERT_TRUE(first.Start(firstObserver));
    TInterfaceService second(InterfaceKind::Member, option, kNothing);
    EXPECT_FALSE(second.Start(observer));
    // The start line is shown even though binding then fails, and no stop line follows.
    EXPECT_EQ(observer.Shown,
              (std::vector<std::string>{"line: 会员卡接口监听服务器已经启动...",
                                        "error: Could not bind socket. Address and port are already in use."}));
}

// Answers "ok" and counts the requests it served.
struct CountingServe {
    // The returned function points back to this object, so the object must outlive every service
    // that holds the function.
    TcpListener::Serve Serve()
    {
        return [this](RequestConnection& connection, const std::string&) {
            ++served;
            // The terminating zero is added as a one-character string, because a zero inside a
            // plain literal would end the conversion to std::string before it.
            connection.Write("ok" + std::string(1, '\0'));
        };
    }
    // Atomic because the service counts on a thread other than the test's, which reads the number.
    std::atomic<int> served{0};
};

// The door-lock service on these settings starts, shows and logs `told` after its start line,
// and closes a client from 127.0.0.1 without serving it.
void ExpectStartedTellingAndRefusing(const TSysOption& option, TLogFile& log, const std::string& told)
{
    CountingServe counting;
    RecordingObserver observer;
    TInterfaceService service(InterfaceKind::Doorlock, option, counting.Serve(), &log);
    ASSERT_TRUE(service.Start(observer));
    EXPECT_EQ(observer.Shown, (std::vector<std::string>{"line: 门锁接口监听服务器已经启动...", "line: " + told}));
    // The log file is in GBK while `told` is UTF-8, so the bytes are converted before the search.
    EXPECT_NE(GbkToUtf8(ReadFileBytes(log.FileName)).find(told), std::string::npos);
    // A connection closed without an answer makes Exchange throw; the count that follows shows
    // that the serve function was never reached, rather than reached and failed.
    EXPECT_THROW(Exchange(service.Port(), "x"), std::runtime_error);
    EXPECT_EQ(counting.served, 0);
}

// A mistyped allow-list entry is logged and shown but the service starts, letting in only the
// readable entries; a listen address that cannot be read is a bind error like a taken port.
TEST(InterfaceService, TheAllowListAndListenAddressReachTheListener)
{
    TempDir dir;
    TLogFile log(dir.File("today.LOG"));
    TSysOption option(dir.File("Option.ini"));
    option.DoorlockPortNo = FreePort();
    // The first entry is readable and the second is not, since 300 does not fit into one byte of
    // an address. Only the second may be complained about.
    option.AllowedClients = "127.0.0.2, 127.0.0.300";
    option.ListenAddress = "127.0.0.1";
    // 127.0.0.1 is not on the list: closed without an answer.
    ExpectStartedTellingAndRefusing(
        option, log, "AllowedClients: cannot read \"127.0.0.300\" as an address or network; it lets nobody in.");
    CountingServe counting;
    const TcpListener::Serve answer = counting.Serve();
    option.AllowedClients = "127.0.0.1";
    {
        // The block ends this service before the next one is built on the same port, so the later
        // failure comes from the address and not from a port still taken.
        RecordingObserver observer;
        TInterfaceService service(InterfaceKind::Doorlock, option, answer, &log);
        ASSERT_TRUE(service.Start(observer));
        EXPECT_EQ(Exchange(service.Port(), "x"), "ok");
        EXPECT_EQ(counting.served, 1);
    }
    // A valid address with something after it must be refused whole, not read up to the blank.
    option.ListenAddress = "127.0.0.1 8886";
    RecordingObserver observer;
    TInterfaceService service(InterfaceKind::Doorlock, option, answer, &log);
    EXPECT_FALSE(service.Start(observer));
    EXPECT_FALSE(service.Active());
    EXPECT_EQ(observer.Shown, (std::vector<std::string>{"line: 门锁接口监听服务器已经启动...",
                                                        "error: Invalid listen address \"127.0.0.1 8886\"."}));
}

// An allow-list cut at the reader's limit could end in a wider network than written: it lets
// nobody in. A cut listen address is not used either.
TEST(InterfaceService, CutSettingsAreNotUsed)
{
    TempDir dir;
    TLogFile log(dir.File("today.LOG"));
    TSysOption option(dir.File("Option.ini"));
    option.DoorlockPortNo = FreePort();
    // The value itself would admit the test's client; only the cut flag set next turns it away.
    option.AllowedClients = "127.0.0.1";
    option.AllowedClientsCut = true;
    option.ListenAddress = "127.0.0.1";
    ExpectStartedTellingAndRefusing(
        option, log, "AllowedClients: the value is longer than 2047 characters and was cut; it lets nobody in.");
    // The allow-list is valid again, so the failure below can come only from the listen address.
    option.AllowedClientsCut = false;
    option.ListenAddressCut = true;
    RecordingObserver observer;
    TInterfaceService service(InterfaceKind::Doorlock, option, kNothing, &log);
    EXPECT_FALSE(service.Start(observer));
    EXPECT_FALSE(service.Active());
    EXPECT_EQ(observer.Shown,
              (std::vector<std::string>{
                  "line: 门锁接口监听服务器已经启动...",
                  "error: ListenAddress: the value is longer than 2047 characters and was cut; it is not used."}));
}

}  // namespace
