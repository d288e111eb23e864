#pragma once
// The card record store on a PostgreSQL database that several stations share. The same tables
// and operations as the local store; T_Room has a unique room key, so rooms are upserted and a
// room never gets two rows. Every failure is logged and swallowed. A lost connection is made
// again at the next operation outside a transaction, so the store recovers by itself when the
// database is back; a write that could not be kept is logged with its room and card.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "doorlockservice/DoorlockRecordStoreUnit.h"

struct pg_conn;
struct pg_result;

class TPgRecordManager : public TDoorlockRecordStore {
public:
    explicit TPgRecordManager(TLogFile& log);
    ~TPgRecordManager() override;

    // Reads the libpq connection string and connects. A failure is logged; every later
    // operation then tries to connect again. The string is never logged with its password.
    bool Open(const std::string& connectionString);

    TDateTime GetLastCheckInTime(const std::string& roomNo) override;
    bool UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime) override;
    bool InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime) override;
    bool AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                            const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                            TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                            const std::string& GuestName, TDateTime OpratingTime) override;
    // Among records of the card with equal times, any one of them: T_IssueCardRecord holds
    // nothing that tells the order its rows were added in (see the .cpp).
    std::optional<TIssueCardRecord> LastIssueCardRecord(const std::string& cardNo) override;

    // Creates the tables and the unique room key when absent; never drops or changes data.
    // Returns an empty text on success, else the reason.
    static std::string CreateSchema(const std::string& connectionString);
    // The connection string for messages: its settings with the password as "*****".
    static std::string MaskedConnectionString(const std::string& connectionString);

    std::string DatabaseName;  // the masked connection string

protected:
    // A transaction whose BEGIN failed still counts as open: its writes then fail, and none of
    // them waits for another connection attempt.
    bool BeginTransaction() override;
    bool CommitTransaction() override;
    void RollbackTransaction() override;

private:
    struct ConnectionDeleter {
        void operator()(pg_conn* connection) const;
    };
    struct ResultDeleter {
        void operator()(pg_result* result) const;
    };
    using Result = std::unique_ptr<pg_result, ResultDeleter>;

    const std::string& Where() const override;
    bool Connected();  // connects when there is no good connection; reports a failure
    // Runs one statement with its values as text parameters; null after reporting a failure.
    // Outside a transaction, a statement that found the connection lost is tried once more
    // on a new connection.
    Result Exec(const char* sql, const std::vector<std::string>& values);
    // A write; false when it failed, or when its transaction is broken already.
    bool Write(const char* sql, const std::vector<std::string>& values, Result* result = nullptr);

    std::vector<std::string> keywords_, values_;  // the connection settings, for libpq
    std::string settingsError_;                   // why the connection string cannot be used
    std::unique_ptr<pg_conn, ConnectionDeleter> connection_;
    bool connectFailed_ = false;  // the last connection attempt failed
    bool inTransaction_ = false;
    bool transactionBroken_ = false;  // a statement of the open transaction failed
};
