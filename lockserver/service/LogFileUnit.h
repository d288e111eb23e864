#pragma once
// The daily log: one time-stamped entry per call, appended to a GBK text file.

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"

class TLogFile {
public:
    explicit TLogFile(std::string fileName) : FileName(std::move(fileName)) {}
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

    const std::string FileName;

private:
    void ReportFirstFailure(int error);  // mutex_ held
    bool OpenCurrentFile();              // mutex_ held; false with errno set

    std::mutex mutex_;  // one entry at a time
    TGbkEncoder encoder_;  // mutex_ held
    bool failureReported_ = false;
    int fd_ = -1;
    dev_t openDevice_ = 0;
    ino_t openInode_ = 0;
};
