#pragma once
// The card record store in "Client.db": each room's last lock start time (T_Room) and one
// record per card issue attempt (T_IssueCardRecord). Every failure is logged and swallowed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "doorlockservice/SqliteStatementUnit.h"
#include "platform/DateTime.h"

struct sqlite3;

// The SQLite implementation of the record store, the default.
class TDoorlockRecordManager : public TDoorlockRecordStore {
public:
    explicit TDoorlockRecordManager(TLogFile& log);
    ~TDoorlockRecordManager() override;

    // Opens the existing file read-write (never creates it). A failure is logged as SQLite's
    // message; every later operation then logs its own failure.
    bool Open(const std::string& databasePath);

    TDateTime GetLastCheckInTime(const std::string& roomNo) override;
    bool UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) override;
    bool InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) override;
    bool AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime) override;
    std::optional<TIssueCardRecord> LastIssueCardRecord(const std::string& cardNo) override;
    void WaitForLocksUntil(std::chrono::steady_clock::time_point deadline) override;

    // Creates the file with both tables when it does not exist; never touches an existing file.
    // Returns an empty text on success, else the reason.
    static std::string CreateDatabase(const std::string& databasePath);

    std::string DatabasePath;

    struct DatabaseDeleter {
        void operator()(sqlite3* db) const;
    };

protected:
    bool BeginTransaction() override;
    bool CommitTransaction() override;
    void RollbackTransaction() override;

private:
    const std::string& Where() const override;
    void Statements(const std::string& why);  // none prepared: each use fails with `why`
    // Steps once; a failure is reported.
    TSqliteStatement::Step Step(TSqliteStatement::Use& use);
    bool Run(const char* sql);  // one statement without parameters; reports a failure
    // SQLite's busy handler: waits for another writer's lock until the deadline.
    static int WaitForLock(void* self, int count);

    std::chrono::steady_clock::time_point lockDeadline_{};  // time_point{}: per statement
    std::chrono::steady_clock::time_point busySince_{};     // the current statement's first wait

    // Declared first: destroyed after every statement prepared on it.
    std::unique_ptr<sqlite3, DatabaseDeleter> db_;
    TSqliteStatement selectRoom_, updateRoom_, insertRoom_, insertRecord_, selectLastRecord_;
    std::string openError_;  // why db_ is null
};
