#pragma once
// The card record store in "Client.db": each room's last lock start time (T_Room) and one
// record per card issue attempt (T_IssueCardRecord). Every failure is logged and swallowed.

#include <cstdint>
#include <memory>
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

    // Declared first: destroyed after every statement prepared on it.
    std::unique_ptr<sqlite3, DatabaseDeleter> db_;
    TSqliteStatement selectRoom_, updateRoom_, insertRoom_, insertRecord_;
};
