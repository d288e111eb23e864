#pragma once
// The daily log: one time-stamped entry per call, appended to a GBK text file.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"

struct TDiskSpace {
    uint64_t Free = 0;  // bytes the service may still use
    uint64_t Size = 0;
};

class TLogFile {
public:
    // The space of the file system that holds the folder; nullopt when it cannot be told.
    using DiskSpaceProbe = std::function<std::optional<TDiskSpace>(const std::string& folder)>;
    static std::optional<TDiskSpace> FileSystemSpace(const std::string& folder);

    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    explicit TLogFile(std::string fileName, DiskSpaceProbe diskSpace = FileSystemSpace,
                      SteadyClock steadyNow = &std::chrono::steady_clock::now)
        : FileName(std::move(fileName)), diskSpace_(std::move(diskSpace)), steadyNow_(std::move(steadyNow))
    {
    }
    ~TLogFile();
    TLogFile(const TLogFile&) = delete;
    TLogFile& operator=(const TLogFile&) = delete;

    // "<folder>yyyymmdd.LOG" for the given day; folder must end in "/".
    static std::string DailyFileName(const std::string& folder, TDateTime day);

    // Appends "yyyy-mm-dd hh:nn:ss " + message + CR LF, the message converted from UTF-8 to GBK.
    // Keeps the file open while its name still leads to it; input/output errors cost only the entry,
    // and the first one is also reported on standard error (else nobody would learn of it).
    // Safe to call from any thread: entries never interleave.
    void WriteLog(std::string_view message);
    // Entries that follow one another, written in one append.
    void WriteLog(std::initializer_list<std::string_view> messages);

    // Text from a request or a device, made fit for an entry: each line break (CR LF, LF or CR)
    // becomes CR LF and two blanks, and control characters other than TAB are shown as "\xNN",
    // so the text can neither start lines that read as entries of their own nor steer a terminal.
    static std::string OutsideText(std::string_view text);

    // title, CR LF, then the text as OutsideText. Its first line starts a line of the file, so
    // it is indented as well when it starts with a digit, as only the entries' stamps do.
    void WriteBlock(std::string_view title, std::string_view text);

    // The arrival entry of a request: WriteBlock("收到消息: ", text). While the log's file system
    // is short of space (under 1% or 100 MiB free) the entry leaves the text out; an entry says
    // when that starts and when it ends. Entries in then follow it in the same append. The space
    // is asked for at every arrival while it is near the limit (under twice either bound, or
    // unknown), and at most once a second while it is far from it: the entry that says the
    // space has run short may then come up to a second late.
    void WriteRequest(std::string_view text, std::initializer_list<std::string_view> then = {});
    // title followed by a text from outside (OutsideText) on one entry, such as a record of a
    // link: the text is left out while the file system is short of space, under the same rule
    // and the same entries as WriteRequest.
    void WriteOutside(std::string_view title, std::string_view text);

    // Deletes the daily logs of the log's folder more than days old, now and at the first
    // entry of each new day; the log being written is kept. 0 or less, or more days than lie
    // between now and the year 1: keeps them all.
    void KeepDays(int days);

    const std::string FileName;

private:
    // mutex_ held: Add stamps an entry and keeps it, Flush appends the kept ones in one write.
    void Add(std::string_view message);
    void Flush();
    void DeleteOldLogs(TDateTime now);      // mutex_ held
    bool DiskShort();                       // mutex_ held
    // mutex_ held: DiskShort, and the entry that says when texts start or stop being left out.
    bool LeaveTextsOut();
    std::string Folder() const;
    void ReportFirstFailure(int error);  // mutex_ held
    bool OpenCurrentFile();              // mutex_ held; false with errno set
    bool NameStillLeadsToFile();         // mutex_ held; fd_ open
    bool NameLeadsToOpenFile() const;    // mutex_ held; looks the name up
    void WatchName();                    // mutex_ held

    std::mutex mutex_;  // one entry at a time
    TGbkEncoder encoder_;  // mutex_ held
    bool failureReported_ = false;
    const DiskSpaceProbe diskSpace_;
    const SteadyClock steadyNow_;
    std::chrono::steady_clock::time_point spaceFarUntil_{};  // mutex_ held; no probe before it
    bool requestTextsLeftOut_ = false;  // mutex_ held
    int keepDays_ = 0;                  // mutex_ held
    std::string added_;                 // mutex_ held; entries not yet flushed
    std::string oldLogsDeletedOn_;      // mutex_ held; "yyyymmdd"
    int fd_ = -1;
    int watch_ = -1;           // inotify on the log's folder, or -1: the name is looked up
    std::string watchedName_;  // the file's name in the folder
    dev_t openDevice_ = 0;
    ino_t openInode_ = 0;
};
