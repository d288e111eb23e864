#pragma once
// The card record store's role: each room's last lock start time (T_Room) and one record per
// card issue attempt (T_IssueCardRecord). Two implementations, chosen at start by the setting
// "RecordStore": the local SQLite file "Client.db" (TDoorlockRecordManager) and a PostgreSQL
// database shared by several stations (TPgRecordManager). Every failure is logged and
// swallowed; no operation reports success to its caller.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/DateTime.h"

class TLogFile;

// Lock owner: the encoder station (EncoderStationUnit.h). A store takes no lock of its own.
class TDoorlockRecordStore {
public:
    // One request's writes as one transaction: begun at construction, committed by Commit,
    // rolled back by the destructor when not committed. Statements inside it still fail one
    // by one (logged and swallowed); a failed commit is logged. Not nested.
    class Transaction {
    public:
        explicit Transaction(TDoorlockRecordStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        void Commit();

    private:
        TDoorlockRecordStore& store_;
        bool open_ = false;
    };

    explicit TDoorlockRecordStore(TLogFile& log) : log_(log) {}
    virtual ~TDoorlockRecordStore() = default;
    TDoorlockRecordStore(const TDoorlockRecordStore&) = delete;
    TDoorlockRecordStore& operator=(const TDoorlockRecordStore&) = delete;

    // The room's stored time; zero when there is none or on any failure.
    virtual TDateTime GetLastCheckInTime(const std::string& roomNo) = 0;
    virtual void UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) = 0;
    // Stores a room not stored yet and logs it as new; a room already stored keeps its row and
    // time, and nothing is logged.
    virtual void InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) = 0;
    virtual void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, int32_t CardType,
                                    TDateTime LastCheckInTime, TDateTime CheckInTime,
                                    TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime) = 0;

protected:
    // Transaction's steps; Begin reports whether a transaction is open.
    virtual bool BeginTransaction() = 0;
    virtual bool CommitTransaction() = 0;
    virtual void RollbackTransaction() = 0;

    // Logs a failure; the first one is also told on standard error with Where, since failures
    // are only logged and whoever watches the process must learn of them some other way.
    void ReportFailure(const std::string& message);
    void LogNewRoom(const std::string& roomNo);  // "新建房间" and the room
    // The store as messages name it: a file, or a connection string without its password.
    virtual const std::string& Where() const = 0;

    TLogFile& log_;

private:
    bool failureReported_ = false;
};

// The store the setting "RecordStore" names, connected: empty, the SQLite file "Client.db" in
// dataDir; otherwise a PostgreSQL connection string. A failure to connect is logged; the store
// is returned all the same and fails (and logs) each operation until it can connect. Nothing,
// with the reason in error, only when PostgreSQL support (its module) cannot be loaded.
std::unique_ptr<TDoorlockRecordStore> OpenRecordStore(const std::string& setting,
                                                      const std::string& dataDir, TLogFile& log,
                                                      std::string& error);

// Creates the tables where the setting points (see OpenRecordStore), keeping whatever exists.
// Returns an empty text on success, else the reason; `where` tells what was used, without a
// password.
std::string CreateRecordStoreSchema(const std::string& setting, const std::string& dataDir,
                                    std::string& where);
