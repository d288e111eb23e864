#pragma once
// The daily log: one time-stamped entry per call, appended to a GBK text file.

#include <mutex>
#include <string>
#include <string_view>

#include "platform/DateTime.h"

class TLogFile {
public:
    explicit TLogFile(std::string fileName) : FileName(std::move(fileName)) {}

    // "<folder>yyyymmdd.LOG" for the given day; folder must end in "/".
    static std::string DailyFileName(const std::string& folder, TDateTime day);

    // Appends "yyyy-mm-dd hh:nn:ss " + message + CR LF, the message converted from UTF-8 to GBK.
    // Opens and closes the file for every entry; input/output errors cost only the entry,
    // and the first one is also reported on standard error (else nobody would learn of it).
    // Safe to call from any thread: entries never interleave.
    void WriteLog(std::string_view message);

    const std::string FileName;

private:
    void ReportFirstFailure(int error);  // mutex_ held

    std::mutex mutex_;
    bool failureReported_ = false;
};
