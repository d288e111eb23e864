#include "service/LogFileUnit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "platform/GbkCodec.h"

std::string TLogFile::DailyFileName(const std::string& folder, TDateTime day)
{
    return folder + day.CompactDate() + ".LOG";
}

TLogFile::~TLogFile()
{
    if (fd_ >= 0) ::close(fd_);
    if (watch_ >= 0) ::close(watch_);
}

namespace {

constexpr uint64_t kShortOfSpaceBytes = 100ull * 1024 * 1024;

// "yyyymmdd.LOG", as DailyFileName names them.
bool IsDailyLogName(std::string_view name)
{
    if (name.size() != 12 || !name.ends_with(".LOG")) return false;
    for (size_t i = 0; i < 8; ++i)
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

std::string Block(std::string_view title, std::string_view text)
{
    const bool startsWithDigit =
        !text.empty() && std::isdigit(static_cast<unsigned char>(text.front()));
    return std::string(title) + "\r\n" + (startsWithDigit ? "  " : "") +
           TLogFile::OutsideText(text);
}

}  // namespace

std::optional<TDiskSpace> TLogFile::FileSystemSpace(const std::string& folder)
{
    struct statvfs fs{};
    if (::statvfs(folder.c_str(), &fs) != 0) return std::nullopt;
    return TDiskSpace{.Free = uint64_t{fs.f_bavail} * fs.f_frsize,
                      .Size = uint64_t{fs.f_blocks} * fs.f_frsize};
}

std::string TLogFile::OutsideText(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            shown += "\r\n  ";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

void TLogFile::WriteBlock(std::string_view title, std::string_view text)
{
    std::lock_guard lock(mutex_);
    Add(Block(title, text));
    Flush();
}

bool TLogFile::LeaveTextsOut()
{
    const bool shortOfSpace = DiskShort();
    if (shortOfSpace != requestTextsLeftOut_) {
        requestTextsLeftOut_ = shortOfSpace;
        Add(shortOfSpace ? "磁盘空间不足,请求内容不再记入日志" : "磁盘空间已够,请求内容重新记入日志");
    }
    return shortOfSpace;
}

void TLogFile::WriteOutside(std::string_view title, std::string_view text)
{
    std::lock_guard lock(mutex_);
    Add(LeaveTextsOut() ? std::string(title) : std::string(title) + OutsideText(text));
    Flush();
}

void TLogFile::WriteRequest(std::string_view text, std::initializer_list<std::string_view> then)
{
    std::lock_guard lock(mutex_);
    const bool shortOfSpace = LeaveTextsOut();
    Add(shortOfSpace ? std::string("收到消息: ") : Block("收到消息: ", text));
    for (std::string_view message : then) Add(message);
    Flush();
}

void TLogFile::KeepDays(int days)
{
    std::lock_guard lock(mutex_);
    keepDays_ = days;
    DeleteOldLogs(TDateTime::Now());
}

void TLogFile::WriteLog(std::string_view message)
{
    WriteLog({message});
}

void TLogFile::WriteLog(std::initializer_list<std::string_view> messages)
{
    std::lock_guard lock(mutex_);
    for (std::string_view message : messages) Add(message);
    Flush();
}

bool TLogFile::DiskShort()
{
    // Far from the limit the space is not asked again for a second: a system call per request
    // saved, while no log grows by 100 MiB in a second.
    const auto now = steadyNow_();
    if (now < spaceFarUntil_) return false;
    const std::optional<TDiskSpace> space = diskSpace_ ? diskSpace_(Folder()) : std::nullopt;
    if (!space) return false;
    const bool far = space->Free >= 2 * kShortOfSpaceBytes && space->Free >= space->Size / 50;
    spaceFarUntil_ = far ? now + std::chrono::seconds(1) : std::chrono::steady_clock::time_point{};
    return space->Free < kShortOfSpaceBytes || space->Free < space->Size / 100;
}

std::string TLogFile::Folder() const
{
    const size_t slash = FileName.rfind('/');
    return slash == std::string::npos ? "./" : FileName.substr(0, slash + 1);
}

void TLogFile::DeleteOldLogs(TDateTime now)
{
    oldLogsDeletedOn_ = now.CompactDate();
    if (keepDays_ <= 0) return;
    // No log is named for a day before the year 1, and a cut-off further back would pass the
    // calendar's range and wrap round to a year to come: such a value keeps every log.
    if (keepDays_ >= TDateTime::DaysBetween(now, *TDateTime::FromParts(1, 1, 1))) return;
    const std::string folder = Folder();
    // Names compare as dates: "yyyymmdd" sorts by day.
    const std::string oldest = now.AddDays(-keepDays_).CompactDate();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) return;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (!IsDailyLogName(name) || name.substr(0, 8) >= oldest) continue;
        const std::string path = folder + name;
        if (path == FileName) continue;  // still written to, whatever its day
        ::unlink(path.c_str());
    }
}

// mutex_ held
void TLogFile::Add(std::string_view message)
{
    // Stamped under the lock, so the stamps in the file never run backwards.
    const TDateTime now = TDateTime::Now();
    if (keepDays_ > 0 && now.CompactDate() != oldLogsDeletedOn_) DeleteOldLogs(now);
    added_ += now.ToString();
    added_ += ' ';
    added_ += encoder_.Convert(message);
    added_ += "\r\n";
}

// mutex_ held
void TLogFile::Flush()
{
    struct Clear {
        std::string& entries;
        ~Clear() { entries.clear(); }  // keeps the buffer for the next ones
    } clear{added_};
    const std::string& entries = added_;
    if (!OpenCurrentFile()) {
        ReportFirstFailure(errno);
        return;
    }
    // One unbuffered append: the entries are in the file when the call returns, and a process
    // that ends abruptly loses at most the ones it was writing.
    size_t done = 0;
    while (done < entries.size()) {
        const ssize_t n = ::write(fd_, entries.data() + done, entries.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ReportFirstFailure(n < 0 ? errno : EIO);
            ::close(fd_);
            fd_ = -1;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

bool TLogFile::NameStillLeadsToFile()
{
    if (watch_ < 0) return NameLeadsToOpenFile();
    // The kernel queues the folder's events before the call that caused them returns, so an
    // empty queue means that nothing has happened to the name since the file was opened.
    alignas(inotify_event) char events[4096];
    bool still = true;
    bool rewatch = false;
    for (;;) {
        const ssize_t n = ::read(watch_, events, sizeof events);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EAGAIN: no more events
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            // Another file's events do not matter. The folder's own move or removal, or an
            // overflowed queue, leave the watch on the wrong folder or incomplete: it is made
            // again on the folder's name with the file.
            if (event->len == 0) rewatch = true;
            else if (watchedName_ == event->name) still = false;
        }
    }
    if (!rewatch) return still;
    ::close(watch_);
    watch_ = -1;
    return false;
}

void TLogFile::WatchName()
{
    if (watch_ < 0) watch_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ < 0) return;  // no watch (a limit reached): the name is looked up per entry
    const std::string folder = Folder();
    const size_t slash = FileName.rfind('/');
    watchedName_ = slash == std::string::npos ? FileName : FileName.substr(slash + 1);
    if (::inotify_add_watch(watch_, folder.c_str(),
                            IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

bool TLogFile::NameLeadsToOpenFile() const
{
    struct stat named{};
    return ::stat(FileName.c_str(), &named) == 0 && named.st_dev == openDevice_ &&
           named.st_ino == openInode_;
}

bool TLogFile::OpenCurrentFile()
{
    // The file stays open between entries, but only while the name still leads to it: a log
    // that was moved, deleted or replaced is reopened (and created) under its name. The name
    // is watched rather than looked up for each entry, which would cost a system call each.
    if (fd_ >= 0 && NameStillLeadsToFile()) return true;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (watch_ < 0) WatchName();  // before the open: nothing after it goes unseen
        fd_ = ::open(FileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd_ < 0) return false;
        struct stat opened{};
        if (::fstat(fd_, &opened) != 0) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            errno = error;
            return false;
        }
        openDevice_ = opened.st_dev;
        openInode_ = opened.st_ino;
        // The queue holds our own creation of the file and whatever came before: dropped. The
        // name is looked up once instead, which also sees a change made in between.
        if (watch_ >= 0) NameStillLeadsToFile();
        if (NameLeadsToOpenFile()) return true;
    }
    return true;  // the name keeps changing under us: entries go to the file opened last
}

void TLogFile::ReportFirstFailure(int error)
{
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: cannot write the log " << FileName << ": " << std::strerror(error)
              << std::endl;
}
