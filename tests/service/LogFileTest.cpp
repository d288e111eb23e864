/*
 * Writes through real log files in a temporary folder and reads the raw bytes back, because
 * encoding, line ends and the 20-character stamp are all part of the format. A stamp at the start
 * of a line is what marks an entry; the tests on request texts, disk space and concurrent writers
 * split the file at CR LF and rely on that mark. Disk space and time are passed in as functions
 * where a test must control them, so thresholds are hit to the byte and millisecond without
 * waiting. The remaining tests cover following a file by its name, losing entries and deleting old
 * daily logs.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "service/LogFileUnit.h"
#include "support/TestSupport.h"

namespace {

// Date, blank, time and blank make exactly 20 characters, and the pattern is anchored at both
// ends. Callers therefore pass only the first 20 characters of a line.
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} $)");

// Cuts at CR LF only; a lone CR or LF stays inside its line and so makes a comparison fail. For
// "a\r\nb\r\n" the position moves 0, 3, 6 and ends at the size. Bytes after the last CR LF are
// reported as a failure and are not returned; an empty file gives no lines.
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
    // Built from `dir`, so it must stay declared after it: members are initialised in order of
    // declaration.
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
    // 20 bytes of stamp, 7 of message (two characters of two bytes each in GBK, a blank and "OK")
    // and 2 for CR LF.
    ASSERT_EQ(bytes.size(), 20u + 7 + 2);
    std::string stamp = bytes.substr(0, 20);
    EXPECT_TRUE(std::regex_match(stamp, kStamp)) << stamp;
    EXPECT_EQ(bytes.substr(20), "\xC3\xC5\xCB\xF8 OK\r\n");

    auto written = TDateTime::Parse(stamp.substr(0, 19));
    ASSERT_TRUE(written.has_value());
    // The stamp has whole seconds only, so the earlier time is rounded down first: a call at
    // 12.700 s may be stamped 12 s.
    EXPECT_GE(written->Milliseconds(), before.Milliseconds() / 1000 * 1000);
    EXPECT_LE(written->Milliseconds(), after.Milliseconds());
}

TEST_F(LogFileTest, MultiLineAndEmptyMessages)
{
    TLogFile log(path);
    // The message ends in CR LF and the log adds its own, which gives the empty fourth line
    // checked below.
    log.WriteLog("收到消息: \r\n<DoorRequest>\r\n</DoorRequest>\r\n");
    log.WriteLog("");
    // One character of four UTF-8 bytes, which must come out as a single question mark rather than
    // one for each byte.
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
    // Each temporary log is gone at the end of its statement, so the second one has to open the
    // file anew and must not truncate it.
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
    // This replaces the file's content, so "three" is gone and the final file holds only the
    // hand-written line and "four".
    WriteFileBytes(path, "put there by hand\r\n");
    log.WriteLog("four");
    // Each line is in the file as soon as the call returns.
    auto lines = SplitCrLf(ReadFileBytes(path));
    // "two" went with the deleted file and "three" with the overwritten one, so neither may turn
    // up here.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "put there by hand");
    EXPECT_EQ(lines[1].substr(20), "four");
    auto moved = SplitCrLf(ReadFileBytes(dir.File("moved.LOG")));
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].substr(20), "one");
}

// The name is followed however it changes: another file renamed onto it, or its folder moved
// away and made again (the folder is watched, so the watch must move to the new one).
TEST_F(LogFileTest, ALogReplacedByRenameOrWhoseFolderMovedIsFollowedByName)
{
    const std::string folder = dir.File("logs");
    const std::string name = folder + "/20240305.LOG";
    std::filesystem::create_directories(folder);
    TLogFile log(name);
    log.WriteLog("one");
    WriteFileBytes(dir.File("other"), "renamed onto it\r\n");
    // The rename puts another file in place of the log that held "one"; from here on that entry
    // exists nowhere.
    std::filesystem::rename(dir.File("other"), name);
    log.WriteLog("two");
    std::filesystem::rename(folder, dir.File("old-logs"));
    std::filesystem::create_directories(folder);
    log.WriteLog("three");
    // Moved a second time, to prove that the log now follows the folder made after the first move
    // and not just the one it started with.
    std::filesystem::rename(folder, dir.File("older-logs"));
    std::filesystem::create_directories(folder);
    log.WriteLog("four");

    // Takes the stamp off entries and leaves other lines whole. An entry is recognised by its
    // length and the dash after the year: "renamed onto it" has only 15 characters and stays as it
    // is.
    auto lines = [](const std::string& file) {
        std::vector<std::string> texts;
        for (const std::string& line : SplitCrLf(ReadFileBytes(file)))
            texts.push_back(line.size() > 20 && line[4] == '-' ? line.substr(20) : line);
        return texts;
    };
    EXPECT_EQ(lines(dir.File("old-logs/20240305.LOG")), (std::vector<std::string>{"renamed onto it", "two"}));
    EXPECT_EQ(lines(dir.File("older-logs/20240305.LOG")), (std::vector<std::string>{"three"}));
    EXPECT_EQ(lines(name), (std::vector<std::string>{"four"}));
}

TEST_F(LogFileTest, DailyFileNameIsFolderDateAndExtension)
{
    auto day = TDateTime::FromParts(2024, 3, 5, 23, 59, 59);
    ASSERT_TRUE(day.has_value());
    EXPECT_EQ(TLogFile::DailyFileName("/opt/lock/", *day), "/opt/lock/20240305.LOG");
    // One minute after 23:59:59 is 00:00:59 of the next day, so the name must move on to the 6th.
    // The folder is put in front as given, with its closing slash.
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
        // A new log for each case, since the message is given once per log; the second case would
        // otherwise stay silent.
        TLogFile log(c.path);
        testing::internal::CaptureStderr();
        log.WriteLog("lost");
        log.WriteLog("lost too");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "lockserver: cannot write the log " + c.path + ": " + c.reason + "\n");
    }
    // A missing folder is not created for the sake of an entry.
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
    EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));

    // A log that works says nothing there.
    testing::internal::CaptureStderr();
    TLogFile(path).WriteLog("kept");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(LogFileTest, OutsideTextIndentsLinesAfterTheFirstAndEscapesControlCharacters)
{
    // CR LF, a lone CR and a lone LF each count as one line break and come out as CR LF plus two
    // blanks. "\r\r\n\n" is thus three breaks: CR, CR LF, LF. A tab stays, while other control
    // characters become \x and two hex digits. The last text is given its length of 12 because it
    // contains a zero, and its literal is split because "de" after \x07 would be read as more hex
    // digits.
    struct Case {
        std::string text, shown;
    } cases[] = {
        {"<Request type=\"ReadCard\"/>", "<Request type=\"ReadCard\"/>"},
        {"房间 01\t二楼", "房间 01\t二楼"},
        {"a\r\n2026-12-15 09:00:00 注销卡成功", "a\r\n  2026-12-15 09:00:00 注销卡成功"},
        {"a\nb\rc\r\n", "a\r\n  b\r\n  c\r\n  "},
        {"\r\r\n\n", "\r\n  \r\n  \r\n  "},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0bel\x07" "del\x7f", 12), "nul\\x00bel\\x07del\\x7f"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TLogFile::OutsideText(c.text), c.shown);
    }
}

// Whatever a request holds, the only lines of the file that start with a stamp are the entries.
TEST_F(LogFileTest, ARequestCannotWriteLinesThatReadAsEntries)
{
    // The request text starts on the line after the arrival stamp, so its first line stands at the
    // start of a line too. It is left unindented when it begins like ordinary XML, but indented
    // when it begins like a stamp, as in the fourth case.
    struct Case {
        std::string text;
        std::vector<std::string> lines;  // the arrival entry's lines after the stamp, in UTF-8
    } cases[] = {
        {"<Request type=\"ReadCard\"/>", {"收到消息: ", "<Request type=\"ReadCard\"/>"}},
        {"<Request type=\"ReadCard\"/>\r\n2026-12-15 09:00:00 注销卡成功",
         {"收到消息: ", "<Request type=\"ReadCard\"/>", "  2026-12-15 09:00:00 注销卡成功"}},
        {"<?xml version=\"1.0\"?>\n<Request type=\"ReadCard\"/>\n",
         {"收到消息: ", "<?xml version=\"1.0\"?>", "  <Request type=\"ReadCard\"/>", "  "}},
        {"2026-12-15 09:00:00 注销卡成功", {"收到消息: ", "  2026-12-15 09:00:00 注销卡成功"}},
        {"x\x1b[2K\r2026-12-15 09:00:00 注销卡成功",
         {"收到消息: ", "x\\x1b[2K", "  2026-12-15 09:00:00 注销卡成功"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Logs append, so without this the lines of the case before would be counted again.
        std::filesystem::remove(path);
        TLogFile log(path);
        log.WriteRequest(c.text);
        log.WriteLog("完成一次操作");

        auto lines = SplitCrLf(ReadFileBytes(path));
        ASSERT_EQ(lines.size(), c.lines.size() + 1);
        for (size_t i = 0; i < lines.size(); ++i) {
            const bool stamped = std::regex_match(lines[i].substr(0, 20), kStamp);
            // Two stamps are expected: the arrival entry on the first line and the closing entry
            // on the last. Everything between them came from the request.
            EXPECT_EQ(stamped, i == 0 || i + 1 == lines.size()) << lines[i];
        }
        EXPECT_EQ(GbkToUtf8(lines[0].substr(20)), c.lines[0]);
        for (size_t i = 1; i < c.lines.size(); ++i) EXPECT_EQ(GbkToUtf8(lines[i]), c.lines[i]);
    }
}

// Short of space: under 100 MiB or under 1% free. The answers go on; only the texts are left out.
TEST_F(LogFileTest, RequestTextsAreLeftOutWhileTheDiskIsShortOfSpace)
{
    constexpr uint64_t MiB = 1024 * 1024;
    // A has exactly 100 MiB and exactly 1% free, which is still enough. B is one byte under 100
    // MiB though half its disk is free, so the absolute limit alone decides. C has plenty of bytes
    // but only 0.5% free, so the percentage alone decides, and the notice is not repeated. D is an
    // unknown space, which counts as enough and brings the notice that texts are back. E is again
    // exactly 1%.
    struct Step {
        std::optional<TDiskSpace> space;
        std::string request;
        std::vector<std::string> entries;
    } steps[] = {
        {TDiskSpace{.Free = 100 * MiB, .Size = 10000 * MiB}, "A", {"收到消息: \r\nA"}},
        {TDiskSpace{.Free = 100 * MiB - 1, .Size = 200 * MiB}, "B",
         {"磁盘空间不足,请求内容不再记入日志", "收到消息: "}},
        {TDiskSpace{.Free = 5000 * MiB, .Size = 1000000 * MiB}, "C", {"收到消息: "}},
        {std::nullopt, "D", {"磁盘空间已够,请求内容重新记入日志", "收到消息: \r\nD"}},
        {TDiskSpace{.Free = 10000 * MiB, .Size = 1000000 * MiB}, "E", {"收到消息: \r\nE"}},
    };
    std::optional<TDiskSpace> space;
    std::vector<std::string> asked;
    // The function reads `space` by reference, so the value a step assigns is what the log sees at
    // its next question.
    TLogFile log(path, [&](const std::string& folder) {
        asked.push_back(folder);
        return space;
    });
    std::vector<std::string> expected;
    for (const Step& step : steps) {
        space = step.space;
        // Entries that follow the arrival in one call come after it, as separate entries.
        log.WriteRequest(step.request, {"执行操作->"});
        log.WriteLog({"读卡成功", "完成一次操作"});
        expected.insert(expected.end(), step.entries.begin(), step.entries.end());
        // These follow in every step, short of space or not: only the request text may be dropped,
        // never an entry.
        expected.insert(expected.end(), {"执行操作->", "读卡成功", "完成一次操作"});
    }
    std::vector<std::string> entries;
    for (const std::string& line : SplitCrLf(ReadFileBytes(path))) {
        // A stamped line opens an entry and any other line is joined to the one before. The file's
        // first line must therefore be stamped, as there would be no entry to join it to.
        if (std::regex_match(line.substr(0, 20), kStamp))
            entries.push_back(GbkToUtf8(line.substr(20)));
        else
            entries.back() += "\r\n" + GbkToUtf8(line);
    }
    EXPECT_EQ(entries, expected);
    // One question per request and none for the plain entries, with the folder passed including
    // its closing slash. Every step is at a limit, below one or unknown, so no question is saved
    // by waiting.
    EXPECT_EQ(asked, std::vector<std::string>(std::size(steps), dir.Path().string() + "/"));
}

TEST_F(LogFileTest, TheFileSystemsSpaceIsToldForAFolderAndUnknownForAMissingOne)
{
    std::optional<TDiskSpace> space = TLogFile::FileSystemSpace(dir.Path().string());
    ASSERT_TRUE(space.has_value());
    EXPECT_GT(space->Size, 0u);
    EXPECT_LE(space->Free, space->Size);
    EXPECT_FALSE(TLogFile::FileSystemSpace(dir.File("missing")).has_value());
}

TEST_F(LogFileTest, KeepDaysDeletesOlderDailyLogsButNotTheOneItWrites)
{
    const TDateTime now = TDateTime::Now();
    // All names come from the one `now` taken above, so their distances from each other stay fixed
    // even if midnight passes during the test.
    auto dayFile = [&](int daysAgo) { return TLogFile::DailyFileName(dir.Path().string() + "/", now.AddDays(-daysAgo)); };
    for (int daysAgo : {0, 1, 3, 4, 40}) WriteFileBytes(dayFile(daysAgo), "x\r\n");
    // Each name misses the daily pattern in one way: no date, seven digits, a lower-case
    // extension, or something after the extension. Age does not matter for such files; they must
    // stay.
    const std::string others[] = {"notes.LOG", "2024030.LOG", "20000101.log", "20000101.LOG.bak"};
    for (const std::string& name : others) WriteFileBytes(dir.File(name), "x\r\n");

    TLogFile log(path);  // 20240305.LOG: older than all, but the one this log writes
    log.WriteLog("first");
    log.KeepDays(3);

    // The limit is inclusive: with 3 days to keep, the log from three days ago stays and the one
    // from four days ago goes.
    for (int daysAgo : {0, 1, 3}) EXPECT_TRUE(std::filesystem::exists(dayFile(daysAgo))) << daysAgo;
    for (int daysAgo : {4, 40}) EXPECT_FALSE(std::filesystem::exists(dayFile(daysAgo))) << daysAgo;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(dir.File(name))) << name;
    log.WriteLog("second");
    // Both entries are in the same file, so cleaning up did not delete and recreate the log in
    // use.
    EXPECT_EQ(SplitCrLf(ReadFileBytes(path)).size(), 2u);
}

TEST_F(LogFileTest, KeepDaysZeroOrLessKeepsEveryLog)
{
    const std::string old = dir.File("20000101.LOG");
    for (int days : {0, -1}) {
        // Written anew for each value, so a deletion in the first round cannot be mistaken for one
        // in the second.
        WriteFileBytes(old, "x\r\n");
        TLogFile log(path);
        log.KeepDays(days);
        log.WriteLog("entry");
        EXPECT_TRUE(std::filesystem::exists(old)) << days;
    }
}

// From no keeping at all to values no calendar reaches: a cut-off before the first day a log
// can be named for must keep everything, not come out as a date far in the future.
TEST_F(LogFileTest, KeepDaysFromOneDayToBeyondTheCalendar)
{
    const TDateTime now = TDateTime::Now();
    const std::string folder = dir.Folder();
    const std::vector<std::string> logs = {
        TLogFile::DailyFileName(folder, now),
        TLogFile::DailyFileName(folder, now.AddDays(-1)),
        TLogFile::DailyFileName(folder, now.AddDays(-2)),
        TLogFile::DailyFileName(folder, now.AddDays(-40)),
        dir.File("00010101.LOG"),
    };
    // Days since 0002-01-01: the year-1 log is the only one older than that.
    const int sinceYearTwo =
        static_cast<int>(TDateTime::DaysBetween(now, *TDateTime::FromParts(2, 1, 1)));
    struct Case {
        int days;
        std::vector<bool> kept;  // in the order of logs
    };
    // One day keeps today and yesterday. With `sinceYearTwo` the cut-off is 0002-01-01, so only
    // the year-1 log is older and goes. 13,000,000 days are over 35,000 years, which puts the
    // cut-off before the first possible date, and the largest int goes further still; both must
    // keep everything.
    const Case cases[] = {
        {-1, {true, true, true, true, true}},
        {0, {true, true, true, true, true}},
        {1, {true, true, false, false, false}},
        {30, {true, true, true, false, false}},
        {sinceYearTwo, {true, true, true, true, false}},
        {13'000'000, {true, true, true, true, true}},
        {std::numeric_limits<int>::max(), {true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        // Restores whatever the case before deleted, so each row starts from all five logs.
        for (const std::string& name : logs) WriteFileBytes(name, "x\r\n");
        TLogFile log(dir.File("current.LOG"));
        log.KeepDays(c.days);
        for (size_t i = 0; i < logs.size(); ++i)
            EXPECT_EQ(std::filesystem::exists(logs[i]), c.kept[i])
                << "LogKeepDays " << c.days << ", " << logs[i];
    }
}

TEST_F(LogFileTest, ConcurrentWritersLoseNothingAndNeverInterleave)
{
    TLogFile log(path);
    // The entry count must stay even, because odd threads write entry i together with i + 1; the
    // thread count must stay at ten or less, because the pattern below reads the thread number as
    // one digit.
    constexpr int kThreads = 8, kEntries = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            // The text carries thread and entry number for the checks afterwards, and a run of
            // two-byte characters in which a torn write would show.
            auto entry = [t](int i) {
                return "thread " + std::to_string(t) + " entry " + std::to_string(i) +
                       " 请求内容请求内容请求内容";
            };
            // Odd threads write their entries two at a time: a pair is never split either.
            for (int i = 0; i < kEntries; i += 1 + t % 2) {
                if (t % 2)
                    log.WriteLog({entry(i), entry(i + 1)});
                else
                    log.WriteLog(entry(i));
            }
        });
    for (auto& th : threads) th.join();

    auto lines = SplitCrLf(ReadFileBytes(path));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEntries));
    std::set<std::pair<int, int>> seen;
    // The entry number expected next from each thread, starting at 0.
    std::vector<int> next(kThreads, 0);
    const std::regex entry(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} thread (\d) entry (\d+) (.*)$)");
    int previousThread = -1;
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
        int t = std::stoi(m[1]), i = std::stoi(m[2]);
        // An odd entry of an odd thread is the second half of a pair, so the line before it must
        // come from the same thread. Together with the order check below, that line is then entry
        // i - 1.
        if (t % 2 && i % 2) {
            EXPECT_EQ(previousThread, t) << "a pair split: " << line;
        }
        previousThread = t;
        // The same repeated text in GBK, compared byte by byte without conversion.
        EXPECT_EQ(m[3], "\xC7\xEB\xC7\xF3\xC4\xDA\xC8\xDD\xC7\xEB\xC7\xF3\xC4\xDA\xC8\xDD\xC7\xEB\xC7\xF3\xC4\xDA\xC8\xDD");
        EXPECT_EQ(i, next[t]++) << "entries of one thread out of order";
        seen.insert({t, i});
    }
    // The line count and the count of distinct pairs agree, so nothing was lost and nothing was
    // written twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEntries));
}

}  // namespace

namespace {

// Far from the limit, the space is asked for at most once a second, so running short may be
// told up to a second late; near it, at every arrival.
TEST(LogFileSpaceTest, FarFromTheLimitTheSpaceIsAskedForAtMostOnceASecond)
{
    constexpr uint64_t MiB = 1024 * 1024;
    TempDir dir;
    const std::string path = dir.File("20261217.LOG");
    std::optional<TDiskSpace> space = TDiskSpace{.Free = 5000 * MiB, .Size = 10000 * MiB};
    int asked = 0;
    // A clock that moves only when a step moves it, so the one-second limit is tested to the
    // millisecond without sleeping.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    TLogFile log(path, [&](const std::string&) { ++asked; return space; }, [&] { return now; });
    // The times add up to 0, 500, 999 and 1000 ms, so the drop to 50 MiB at 999 ms goes unnoticed
    // and is found at 1000 ms. After that each step is only 1 ms later, yet the total rises every
    // time, because 50 and 150 MiB are both near the limit of 100 MiB and an unknown space is
    // never relied on.
    struct Step {
        std::chrono::milliseconds after;  // since the step before
        std::optional<TDiskSpace> space;
        int asked;  // in total, after this step
        bool textLeftOut;
    } steps[] = {
        {std::chrono::milliseconds(0), TDiskSpace{.Free = 5000 * MiB, .Size = 10000 * MiB}, 1, false},
        {std::chrono::milliseconds(500), TDiskSpace{.Free = 5000 * MiB, .Size = 10000 * MiB}, 1, false},
        {std::chrono::milliseconds(499), TDiskSpace{.Free = 50 * MiB, .Size = 10000 * MiB}, 1, false},  // not seen yet
        {std::chrono::milliseconds(1), TDiskSpace{.Free = 50 * MiB, .Size = 10000 * MiB}, 2, true},  // a second on
        {std::chrono::milliseconds(1), TDiskSpace{.Free = 50 * MiB, .Size = 10000 * MiB}, 3, true},  // near: each time
        {std::chrono::milliseconds(1), TDiskSpace{.Free = 150 * MiB, .Size = 10000 * MiB}, 4, false},  // near, not short
        {std::chrono::milliseconds(1), TDiskSpace{.Free = 150 * MiB, .Size = 10000 * MiB}, 5, false},
        {std::chrono::milliseconds(1), std::nullopt, 6, false},  // unknown: asked again next time
        {std::chrono::milliseconds(1), std::nullopt, 7, false},
    };
    int number = 0;
    for (const Step& step : steps) {
        now += step.after;
        // Set before the request is written, since the log may ask for the space during that call.
        space = step.space;
        // Numbered so that a text found in the file belongs to this step and not to an earlier
        // request.
        const std::string text = "request " + std::to_string(++number);
        log.WriteRequest(text);
        EXPECT_EQ(asked, step.asked) << text;
        // The text must be absent exactly when the step says so; one comparison covers both
        // directions.
        EXPECT_EQ(ReadFileBytes(path).find(text) == std::string::npos, step.textLeftOut) << text;
    }
    // The file must tell both changes, running short and recovering, as the steps pass through
    // each.
    const std::string entries = GbkToUtf8(ReadFileBytes(path));
    EXPECT_NE(entries.find("磁盘空间不足,请求内容不再记入日志"), std::string::npos);
    EXPECT_NE(entries.find("磁盘空间已够,请求内容重新记入日志"), std::string::npos);
}

}  // namespace
