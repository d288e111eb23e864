#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "service/LogFileUnit.h"
#include "support/TestSupport.h"

namespace {

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} $)");

std::vector<std::string> SplitCrLf(const std::string& bytes)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t end; (end = bytes.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        lines.push_back(bytes.substr(pos, end - pos));
    EXPECT_EQ(pos, bytes.size()) << "file does not end in CR LF";
    return lines;
}

class LogFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.File("20240305.LOG");
};

TEST_F(LogFileTest, EntryIsStampMessageInGbkAndCrLf)
{
    TLogFile log(path);
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing is created before the first entry

    TDateTime before = TDateTime::Now();
    log.WriteLog("门锁 OK");
    TDateTime after = TDateTime::Now();

    std::string bytes = ReadFileBytes(path);
    ASSERT_EQ(bytes.size(), 20u + 7 + 2);
    std::string stamp = bytes.substr(0, 20);
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
    EXPECT_EQ(bytes.substr(20), "\xC3\xC5\xCB\xF8 OK\r\n");

    auto written = TDateTime::Parse(stamp.substr(0, 19));
    ASSERT_TRUE(written.has_value());
    EXPECT_GE(written->Milliseconds(), before.Milliseconds() / 1000 * 1000);
    EXPECT_LE(written->Milliseconds(), after.Milliseconds());
}

TEST_F(LogFileTest, MultiLineAndEmptyMessages)
{
    TLogFile log(path);
    log.WriteLog("收到消息: \r\n<DoorRequest>\r\n</DoorRequest>\r\n");
    log.WriteLog("");
    log.WriteLog("a\xF0\x9F\x98\x80");  // outside GBK

    auto lines = SplitCrLf(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 20), kStamp));
    EXPECT_EQ(lines[0].substr(20), "\xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: ");
    EXPECT_EQ(lines[1], "<DoorRequest>");
    EXPECT_EQ(lines[2], "</DoorRequest>");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4].size(), 20u);  // only the stamp with its trailing blank
    EXPECT_TRUE(std::regex_match(lines[4], kStamp));
    EXPECT_EQ(lines[5].substr(20), "a?");
}

TEST_F(LogFileTest, LaterLogsOnTheSameFileAppend)
{
    WriteFileBytes(path, "earlier\r\n");
    TLogFile(path).WriteLog("first start");
    TLogFile(path).WriteLog("second start");

    auto lines = SplitCrLf(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(lines[1].substr(20), "first start");
    EXPECT_EQ(lines[2].substr(20), "second start");
}

TEST_F(LogFileTest, ALogMovedDeletedOrReplacedWhileRunningIsRecreatedAtTheNextLine)
{
    TLogFile log(path);
    log.WriteLog("one");
    std::filesystem::rename(path, dir.File("moved.LOG"));
    log.WriteLog("two");
    std::filesystem::remove(path);
    log.WriteLog("three");
    WriteFileBytes(path, "put there by hand\r\n");
    log.WriteLog("four");
    // Each line is in the file as soon as the call returns.
    auto lines = SplitCrLf(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "put there by hand");
    EXPECT_EQ(lines[1].substr(20), "four");
    auto moved = SplitCrLf(ReadFileBytes(dir.File("moved.LOG")));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].substr(20), "one");
}

TEST_F(LogFileTest, DailyFileNameIsFolderDateAndExtension)
{
    auto day = TDateTime::FromParts(2024, 3, 5, 23, 59, 59);
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(TLogFile::DailyFileName("/opt/lock/", *day), "/opt/lock/20240305.LOG");
    EXPECT_EQ(TLogFile::DailyFileName("/opt/lock/", day->AddMinutes(1)), "/opt/lock/20240306.LOG");
}

// The entry is lost, but the first loss is told on standard error, once per log.
TEST_F(LogFileTest, UnwritableLogLosesTheEntryAndSaysSoOnceOnStandardError)
{
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir.File("missing") + "/20240305.LOG", "No such file or directory"},
        {dir.Path().string(), "Is a directory"},  // the name is a folder
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        TLogFile log(c.path);
        testing::internal::CaptureStderr();
        log.WriteLog("lost");
        log.WriteLog("lost too");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "lockserver: cannot write the log " + c.path + ": " + c.reason + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));

    // A log that works says nothing there.
    testing::internal::CaptureStderr();
    TLogFile(path).WriteLog("kept");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogFileTest, ConcurrentWritersLoseNothingAndNeverInterleave)
{
    TLogFile log(path);
    constexpr int kThreads = 8, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < kEntries; ++i)
                log.WriteLog("thread " + std::to_string(t) + " entry " + std::to_string(i) +
                             " 请求内容请求内容请求内容");
        });
    for (auto& th : threads) th.join();

    auto lines = SplitCrLf(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    const std::regex entry(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} thread (\d) entry (\d+) (.*)$)");
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        EXPECT_EQ(m[3], "\xC7\xEB\xC7\xF3\xC4\xDA\xC8\xDD\xC7\xEB\xC7\xF3\xC4\xDA\xC8\xDD\xC7\xEB\xC7\xF3\xC4\xDA\xC8\xDD");
        EXPECT_EQ(i, next[t]++) << "entries of one thread out of order";
        seen.insert({t, i});
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

}  // namespace
