#include "service/LogFileUnit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "platform/GbkCodec.h"

std::string TLogFile::DailyFileName(const std::string& folder, TDateTime day)
{
    return folder + day.CompactDate() + ".LOG";
}

TLogFile::~TLogFile()
{
    if (fd_ >= 0) ::close(fd_);
}

void TLogFile::WriteLog(std::string_view message)
{
    std::lock_guard lock(mutex_);
    // Stamped under the lock, so the stamps in the file never run backwards.
    std::string entry = TDateTime::Now().ToString();
    entry += ' ';
    entry += encoder_.Convert(message);
    entry += "\r\n";
    if (!OpenCurrentFile()) {
        ReportFirstFailure(errno);
        return;
    }
    // One unbuffered append: the entry is in the file when the call returns, and a process
    // that ends abruptly loses at most the entry it was writing.
    size_t done = 0;
    while (done < entry.size()) {
        const ssize_t n = ::write(fd_, entry.data() + done, entry.size() - done);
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

bool TLogFile::OpenCurrentFile()
{
    // The file stays open between entries, but only while the name still leads to it: a log
    // that was moved, deleted or replaced is reopened (and created) under its name.
    struct stat named{};
    if (fd_ >= 0 && ::stat(FileName.c_str(), &named) == 0 && named.st_dev == openDevice_ &&
        named.st_ino == openInode_)
        return true;
    if (fd_ >= 0) ::close(fd_);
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
    return true;
}

void TLogFile::ReportFirstFailure(int error)
{
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: cannot write the log " << FileName << ": " << std::strerror(error)
              << std::endl;
}
