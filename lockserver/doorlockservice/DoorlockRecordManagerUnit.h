#pragma once
// The card record store in "Client.db": each room's last lock start time (T_Room) and one
// record per card issue attempt (T_IssueCardRecord). Every failure is logged and swallowed.

#include <cstdint>
#include <memory>
#include <string>

#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "platform/DateTime.h"

class TLogFile;
struct sqlite3;
struct sqlite3_stmt;

// The SQLite implementation of the record store, the default.
class TDoorlockRecordManager : public TDoorlockRecordStore {
public:
    explicit TDoorlockRecordManager(TLogFile& log);
    ~TDoorlockRecordManager() override;

    // Opens the existing file read-write (never creates it). A failure is logged as SQLite's
    // message; every later operation then logs its own failure.
    bool Open(const std::string& databasePath);

    TDateTime GetLastCheckInTime(const std::string& roomNo) override;
    void UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) override;
    void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) override;
    void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime) override;

    // Creates the file with both tables when it does not exist; never touches an existing file.
    // Returns an empty text on success, else the reason.
    static std::string CreateDatabase(const std::string& databasePath);

    std::string DatabasePath;

    struct StatementDeleter {
        void operator()(sqlite3_stmt* statement) const;
    };
    struct DatabaseDeleter {
        void operator()(sqlite3* db) const;
    };
    using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

    // A statement prepared once at Open, or why it could not be.
    struct Prepared {
        StatementHandle Handle;
        std::string Error;
    };

protected:
    bool BeginTransaction() override;
    bool CommitTransaction() override;
    void RollbackTransaction() override;

private:
    // The statement ready for binding, or null after logging why there is none.
    sqlite3_stmt* Use(Prepared& prepared);
    bool Run(const char* sql);  // one statement without parameters; reports a failure
    // Logs a failure; the first one is also told on standard error.
    void ReportFailure(const std::string& message);

    TLogFile& log_;
    // Declared first: destroyed after every statement prepared on it.
    std::unique_ptr<sqlite3, DatabaseDeleter> db_;
    Prepared selectRoom_, updateRoom_, insertRoom_, insertRecord_;
    // Why the database is not open; each operation logs it while that lasts.
    std::string openError_;
    bool failureReported_ = false;
};
