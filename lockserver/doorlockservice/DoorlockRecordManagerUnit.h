#pragma once
// The card record store in "Client.db": each room's last lock start time (T_Room) and one
// record per card issue attempt (T_IssueCardRecord). Every failure is logged and swallowed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/DateTime.h"

class TLogFile;
struct sqlite3;

class TDoorlockRecordManager {
public:
    explicit TDoorlockRecordManager(TLogFile& log);
    ~TDoorlockRecordManager();
    TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
    TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

    // Opens the existing file read-write (never creates it). A failure is logged as SQLite's
    // message; every later operation then logs its own failure.
    bool Open(const std::string& databasePath);

    TDateTime GetLastCheckInTime(const std::string& roomNo);
    void UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime);
    void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime);
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime);

    // Creates the file with both tables when it does not exist; never touches an existing file.
    // Returns an empty text on success, else the reason.
    static std::string CreateDatabase(const std::string& databasePath);

    std::string DatabasePath;

private:
    // Logs a failure; the first one is also told on standard error. mutex_ held.
    void ReportFailure(const std::string& message);
    std::function<void(const std::string&)> Failures();
    void InsertRoomLocked(const std::string& roomNo, TDateTime lastCheckInTime);

    TLogFile& log_;
    std::mutex mutex_;  // one operation at a time on the one connection
    sqlite3* db_ = nullptr;
    // Why the database is not open; each operation logs it while that lasts.
    std::string openError_;
    bool failureReported_ = false;
};
