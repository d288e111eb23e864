#pragma once
// The card record store's role: each room's last lock start time (T_Room) and one record per
// card issue attempt (T_IssueCardRecord). Two implementations, chosen at start by the setting
// "RecordStore": the local SQLite file "Client.db" (TDoorlockRecordManager) and a PostgreSQL
// database shared by several stations (TPgRecordManager). Every failure is logged and
// swallowed; a write tells its caller whether it was done, so that the record committer can
// try it again and, when it is lost for good, log it in full.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/DateTime.h"

class TLogFile;

// One row of T_IssueCardRecord, as stored.
struct TIssueCardRecord {
    std::string RegisterId;
    std::string CardNo;
    std::string RoomNo;
    int32_t CardType = 0;
    TDateTime LastCheckInTime;
    TDateTime CheckInTime;
    TDateTime CheckOutTime;
    bool IsCopy = false;
    std::string GuestName;
    TDateTime OpratingTime;

    bool operator==(const TIssueCardRecord&) const = default;
};

// Lock owner: the encoder station (EncoderStationUnit.h). A store takes no lock of its own.
class TDoorlockRecordStore {
public:
    // One request's writes as one transaction: begun at construction, committed by Commit,
    // rolled back by the destructor when not committed. Statements inside it still fail one
    // by one (logged and swallowed); a failed commit is logged and rolled back. A room stored
    // as new inside it is logged as new only once it is committed. Not nested.
    class Transaction {
    public:
        explicit Transaction(TDoorlockRecordStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        // False when no transaction could be begun (writes would not be in one).
        bool Open() const { return open_; }
        // True when everything written inside it is kept.
        bool Commit();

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
    // The writes return false when their statement failed (the failure is logged); true means
    // done, and kept once the transaction it ran in (if any) commits.
    virtual bool UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) = 0;
    // Stores a room not stored yet and logs it as new; a room already stored keeps its row and
    // time, and nothing is logged.
    virtual bool InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) = 0;
    virtual bool AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                                    const std::string& RoomNo, int32_t CardType,
                                    TDateTime LastCheckInTime, TDateTime CheckInTime,
                                    TDateTime CheckOutTime, bool IsCopy,
                                    const std::string& GuestName, TDateTime OpratingTime) = 0;
    // The latest issue record with this card number (the latest OpratingTime; among equal
    // times, the one added last, where the store can tell: see TPgRecordManager); nothing when
    // there is none or on any failure (logged, as for the other reads). Stored times that are
    // no time (NULL, unreadable text) read as zero.
    virtual std::optional<TIssueCardRecord> LastIssueCardRecord(const std::string& cardNo) = 0;

    // Until `deadline`, a statement that finds the store locked by another writer waits for it;
    // after it, it fails at once. The default time_point{} gives each statement the store's own
    // wait. A store whose server does the waiting (PostgreSQL) ignores it.
    virtual void WaitForLocksUntil(std::chrono::steady_clock::time_point deadline);

    // Logs something that could not be kept ("发卡记录未保存: ..."), for an administrator to
    // enter by hand.
    void LogNotKept(const std::string& what);

    // While muted, failures are neither logged nor told: a second connection to the same store
    // opened at start would only repeat the first one's failure.
    void MuteFailures(bool muted) { muted_ = muted; }

protected:
    // Transaction's steps; Begin reports whether a transaction is open.
    virtual bool BeginTransaction() = 0;
    virtual bool CommitTransaction() = 0;
    virtual void RollbackTransaction() = 0;

    // Logs a failure (after the store's name when namingStore); the first one is also told on
    // standard error with Where, since failures are only logged and whoever watches the
    // process must learn of them some other way. Nothing while muted.
    void ReportFailure(const std::string& message, bool namingStore = false);
    void LogNewRoom(const std::string& roomNo);  // "新建房间" and the room
    // The store as messages name it: a file, or a connection string without its password.
    virtual const std::string& Where() const = 0;

    TLogFile& log_;

private:
    bool failureReported_ = false;
    bool muted_ = false;
    bool inTransaction_ = false;
    std::vector<std::string> newRooms_;  // stored as new in the open transaction
};

// The store the setting "RecordStore" names, connected: empty, the SQLite file "Client.db" in
// dataDir; otherwise a PostgreSQL connection string. A failure to connect is logged; the store
// is returned all the same and fails (and logs) each operation until it can connect; without
// tellOpenFailure that first failure is not logged (a second connection to the same store).
// Nothing, with the reason in error, only when PostgreSQL support (its module) cannot be loaded.
std::unique_ptr<TDoorlockRecordStore> OpenRecordStore(const std::string& setting,
                                                      const std::string& dataDir, TLogFile& log,
                                                      std::string& error,
                                                      bool tellOpenFailure = true);

// Creates the tables where the setting points (see OpenRecordStore), keeping whatever exists.
// Returns an empty text on success, else the reason; `where` tells what was used, without a
// password.
std::string CreateRecordStoreSchema(const std::string& setting, const std::string& dataDir,
                                    std::string& where);
