#include "service/LogFileUnit.h"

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

void TLogFile::WriteLog(std::string_view message)
{
    std::string text = Utf8ToGbk(message);

    std::lock_guard lock(mutex_);
    // Stamped under the lock, so the stamps in the file never run backwards.
    std::string entry = TDateTime::Now().ToString();
    entry += ' ';
    entry += text;
    entry += "\r\n";
    // Open, append and close for every entry, so nothing is held open and nothing is lost
    // when the process ends abruptly. Errors cost only this entry.
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(FileName.c_str(), "ab"), std::fclose);
    if (!file) {
        ReportFirstFailure(errno);
        return;
    }
    if (std::fwrite(entry.data(), 1, entry.size(), file.get()) != entry.size() ||
        std::fflush(file.get()) != 0)
        ReportFirstFailure(errno);
}

void TLogFile::ReportFirstFailure(int error)
{
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: cannot write the log " << FileName << ": " << std::strerror(error)
              << std::endl;
}
