#include "doorlockservice/PgRecordManagerUnit.h"

#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>

#include "Schema.h"
#include "doorlockservice/PgStoreModuleUnit.h"
#include "service/LogFileUnit.h"

namespace {

constexpr const char* kMaskedPassword = "*****";

// A station must answer its front desk even when the database host has gone, before or during
// a statement; the connection string may set any of these otherwise. A connection attempt waits
// 2 s at most; data the host does not acknowledge for 5 s ends the connection; an idle or
// waiting connection is probed after 5 s and given up after three unanswered probes 2 s apart.
// Without them a statement to a switched-off host waits out TCP's retransmissions, about a
// quarter of an hour, while its card operation holds the encoder. Texts are UTF-8 throughout.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"connect_timeout", "2"},   {"tcp_user_timeout", "5000"},   {"keepalives", "1"},
    {"keepalives_idle", "5"},   {"keepalives_interval", "2"},   {"keepalives_count", "3"},
    {"client_encoding", "UTF8"},
};

// The tables of schema.sql as PostgreSQL has them (Schema.h); the room key is unique so that
// stations writing at once upsert one row per room. The advisory lock keeps two first starts
// from racing.
constexpr const char* kSchemaLock = "SELECT pg_advisory_xact_lock(8886012);";

constexpr const char* kSelectRoom =
    "SELECT to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS') FROM T_Room WHERE RoomNo = $1";
// RETURNING tells an inserted row (xmax 0) from an updated one, for the new-room log line.
constexpr const char* kUpsertRoom =
    "INSERT INTO T_Room (RoomNo, LastCheckInTime) VALUES ($1, $2) "
    "ON CONFLICT (RoomNo) DO UPDATE SET LastCheckInTime = EXCLUDED.LastCheckInTime "
    "RETURNING (xmax = 0)";
// Another station may have stored the room meanwhile: its time stays.
constexpr const char* kInsertRoom =
    "INSERT INTO T_Room (RoomNo, LastCheckInTime) VALUES ($1, $2) "
    "ON CONFLICT (RoomNo) DO NOTHING RETURNING RoomNo";
constexpr const char* kInsertRecord =
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)";
// A missing time (NULL) is older than any, as in the SQLite store. Equal times are left in
// no order: the table has no column for it, and what the server keeps cannot stand for one.
// A row's place (ctid) is wherever the server found room, an earlier page with free space
// included, and moves when the table is rewritten; the records of one commit share their
// transaction id.
constexpr const char* kSelectLastRecord =
    "SELECT RegisterId, CardNo, RoomNo, CardType, "
    "to_char(LastCheckInTime, 'YYYY-MM-DD HH24:MI:SS'), "
    "to_char(CheckInTime, 'YYYY-MM-DD HH24:MI:SS'), "
    "to_char(CheckOutTime, 'YYYY-MM-DD HH24:MI:SS'), IsCopy, GuestName, "
    "to_char(OpratingTime, 'YYYY-MM-DD HH24:MI:SS') FROM T_IssueCardRecord WHERE CardNo = $1 "
    "ORDER BY OpratingTime DESC NULLS LAST LIMIT 1";

struct OptionsDeleter {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using Options = std::unique_ptr<PQconninfoOption, OptionsDeleter>;

// libpq's message as one log line: its line breaks and indents become single spaces.
std::string Trimmed(const char* message)
{
    std::string text;
    for (const char* c = message ? message : ""; *c; ++c) {
        const bool space = *c == '\n' || *c == '\t' || *c == ' ';
        if (!space) text += *c;
        else if (!text.empty() && text.back() != ' ') text += ' ';
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The settings the connection string gives, plus the defaults this store needs. libpq's own
// parse message is not passed on: it may quote part of the string, password included.
bool ReadSettings(const std::string& connectionString, std::vector<std::string>& keywords,
                  std::vector<std::string>& values, std::string& error)
{
    char* raw = nullptr;
    Options options(PQconninfoParse(connectionString.c_str(), &raw));
    PQfreemem(raw);
    if (!options) {
        error = "the setting RecordStore is no valid connection string";
        return false;
    }
    keywords.clear();
    values.clear();
    for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        keywords.emplace_back(o->keyword);
        values.emplace_back(o->val);
    }
    for (const auto& [keyword, value] : kDefaults) {
        if (std::find(keywords.begin(), keywords.end(), keyword) != keywords.end()) continue;
        keywords.emplace_back(keyword);
        values.emplace_back(value);
    }
    return true;
}

pg_conn* Connect(const std::vector<std::string>& keywords, const std::vector<std::string>& values)
{
    std::vector<const char*> k, v;
    for (size_t i = 0; i < keywords.size(); ++i) {
        k.push_back(keywords[i].c_str());
        v.push_back(values[i].c_str());
    }
    k.push_back(nullptr);
    v.push_back(nullptr);
    pg_conn* connection = PQconnectdbParams(k.data(), v.data(), 0);
    // Notices ("already exists, skipping") are no failures and must not reach stderr.
    if (connection) PQsetNoticeProcessor(connection, [](void*, const char*) {}, nullptr);
    return connection;
}

std::string ConnectionError(pg_conn* connection)
{
    return connection ? Trimmed(PQerrorMessage(connection)) : "out of memory";
}

std::string Stored(TDateTime time)
{
    return time.ToString();
}

// A time as kSelectRoom and kSelectLastRecord give it; NULL (an empty value) reads as zero.
TDateTime StoredTime(const char* text)
{
    return TDateTime::ParseStored(text).value_or(TDateTime{});
}

}  // namespace

void TPgRecordManager::ConnectionDeleter::operator()(pg_conn* connection) const
{
    PQfinish(connection);
}

void TPgRecordManager::ResultDeleter::operator()(pg_result* result) const
{
    PQclear(result);
}

TPgRecordManager::TPgRecordManager(TLogFile& log)
    : TDoorlockRecordStore(log), settingsError_("the record store was not opened")
{
}

TPgRecordManager::~TPgRecordManager() = default;

const std::string& TPgRecordManager::Where() const
{
    return DatabaseName;
}

std::string TPgRecordManager::MaskedConnectionString(const std::string& connectionString)
{
    char* raw = nullptr;
    Options options(PQconninfoParse(connectionString.c_str(), &raw));
    PQfreemem(raw);
    if (!options) return "(unreadable connection string)";
    std::string text;
    for (PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (!o->val) continue;
        std::string value = std::string(o->keyword) == "password" ? kMaskedPassword : o->val;
        if (value.empty() || value.find_first_of(" '\\") != std::string::npos) {
            std::string quoted = "'";
            for (char c : value) {
                if (c == '\'' || c == '\\') quoted += '\\';
                quoted += c;
            }
            value = quoted + "'";
        }
        if (!text.empty()) text += ' ';
        text += std::string(o->keyword) + "=" + value;
    }
    return text;
}

std::string TPgRecordManager::CreateSchema(const std::string& connectionString)
{
    std::vector<std::string> keywords, values;
    std::string error;
    if (!ReadSettings(connectionString, keywords, values, error)) return error;
    std::unique_ptr<pg_conn, ConnectionDeleter> connection(Connect(keywords, values));
    if (!connection || PQstatus(connection.get()) != CONNECTION_OK)
        return ConnectionError(connection.get());
    // One simple query: its statements run as one transaction.
    Result result(PQexec(connection.get(), (std::string(kSchemaLock) + kPgSchema).c_str()));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK &&
        PQresultStatus(result.get()) != PGRES_TUPLES_OK)
        return ConnectionError(connection.get());
    return "";
}

bool TPgRecordManager::Open(const std::string& connectionString)
{
    connection_.reset();
    DatabaseName = MaskedConnectionString(connectionString);
    settingsError_.clear();
    if (!ReadSettings(connectionString, keywords_, values_, settingsError_)) {
        ReportFailure(settingsError_);
        return false;
    }
    return Connected();
}

bool TPgRecordManager::Connected()
{
    if (!settingsError_.empty()) {
        ReportFailure(settingsError_);
        return false;
    }
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK) return true;
    connection_.reset(Connect(keywords_, values_));
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
        ReportFailure(ConnectionError(connection_.get()));
        connection_.reset();
        connectFailed_ = true;
        return false;
    }
    if (connectFailed_) log_.WriteLog("记录库已重新连接");
    connectFailed_ = false;
    return true;
}

TPgRecordManager::Result TPgRecordManager::Exec(const char* sql,
                                                const std::vector<std::string>& values)
{
    std::vector<const char*> params;
    for (const std::string& value : values) params.push_back(value.c_str());
    for (int attempt = 0;; ++attempt) {
        if (!inTransaction_ && !Connected()) return {};
        if (!connection_) {
            ReportFailure("no connection to the server");
            return {};
        }
        Result result(PQexecParams(connection_.get(), sql, static_cast<int>(params.size()),
                                   nullptr, params.data(), nullptr, nullptr, 0));
        const ExecStatusType status = PQresultStatus(result.get());
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
        // A connection the server dropped while idle (a database restart) shows only now.
        // Outside a transaction the statement did not run, so it is tried once more.
        if (!inTransaction_ && attempt == 0 && PQstatus(connection_.get()) == CONNECTION_BAD)
            continue;
        ReportFailure(result ? Trimmed(PQresultErrorMessage(result.get()))
                             : ConnectionError(connection_.get()));
        if (inTransaction_) transactionBroken_ = true;
        return {};
    }
}

bool TPgRecordManager::Write(const char* sql, const std::vector<std::string>& values,
                             Result* result)
{
    // In a broken transaction the database would refuse it anyway (and the connection may
    // be gone): it fails, and no new connection is waited for.
    if (inTransaction_ && transactionBroken_) return false;
    Result r = Exec(sql, values);
    if (!r) return false;
    if (result) *result = std::move(r);
    return true;
}

bool TPgRecordManager::BeginTransaction()
{
    transactionBroken_ = !Exec("BEGIN", {});
    inTransaction_ = true;
    return true;
}

bool TPgRecordManager::CommitTransaction()
{
    bool kept = !transactionBroken_ && Exec("COMMIT", {});
    inTransaction_ = false;
    if (!kept) {
        if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK)
            Result(PQexec(connection_.get(), "ROLLBACK"));
    }
    transactionBroken_ = false;
    return kept;
}

void TPgRecordManager::RollbackTransaction()
{
    inTransaction_ = false;
    if (connection_ && PQstatus(connection_.get()) == CONNECTION_OK)
        Result(PQexec(connection_.get(), "ROLLBACK"));
    transactionBroken_ = false;
}

TDateTime TPgRecordManager::GetLastCheckInTime(const std::string& roomNo)
{
    // Read from the database every time: another station may have stored the room since.
    Result result = Exec(kSelectRoom, {roomNo});
    if (!result || PQntuples(result.get()) == 0) return {};
    return StoredTime(PQgetvalue(result.get(), 0, 0));
}

bool TPgRecordManager::UpdateLastCheckInTime(const std::string& roomNo, TDateTime lastCheckInTime)
{
    Result result;
    if (!Write(kUpsertRoom, {roomNo, Stored(lastCheckInTime)}, &result)) return false;
    if (PQntuples(result.get()) == 1 && std::string(PQgetvalue(result.get(), 0, 0)) == "t")
        LogNewRoom(roomNo);
    return true;
}

bool TPgRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    Result result;
    if (!Write(kInsertRoom, {roomNo, Stored(lastCheckInTime)}, &result)) return false;
    if (PQntuples(result.get()) == 1) LogNewRoom(roomNo);
    return true;
}

bool TPgRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime)
{
    return Write(kInsertRecord,
                 {RegisterId, CardNo, RoomNo, std::to_string(CardType), Stored(LastCheckInTime),
                  Stored(CheckInTime), Stored(CheckOutTime), IsCopy ? "true" : "false", GuestName,
                  Stored(OpratingTime)});
}

std::optional<TIssueCardRecord> TPgRecordManager::LastIssueCardRecord(const std::string& cardNo)
{
    Result result = Exec(kSelectLastRecord, {cardNo});
    if (!result || PQntuples(result.get()) == 0) return std::nullopt;
    // Values come as text; a NULL comes as an empty one.
    const auto value = [&result](int column) { return PQgetvalue(result.get(), 0, column); };
    TIssueCardRecord record;
    record.RegisterId = value(0);
    record.CardNo = value(1);
    record.RoomNo = value(2);
    const std::string_view cardType = value(3);
    std::from_chars(cardType.data(), cardType.data() + cardType.size(), record.CardType);
    record.LastCheckInTime = StoredTime(value(4));
    record.CheckInTime = StoredTime(value(5));
    record.CheckOutTime = StoredTime(value(6));
    record.IsCopy = std::string_view(value(7)) == "t";
    record.GuestName = value(8);
    record.OpratingTime = StoredTime(value(9));
    return record;
}

extern "C" const PgStoreFunctions* LockserverPgStore()
{
    static const PgStoreFunctions functions{
        [](const std::string& connectionString, TLogFile& log,
           bool tellFailure) -> std::unique_ptr<TDoorlockRecordStore> {
            auto store = std::make_unique<TPgRecordManager>(log);
            store->MuteFailures(!tellFailure);
            store->Open(connectionString);
            store->MuteFailures(false);
            return store;
        },
        &TPgRecordManager::CreateSchema, &TPgRecordManager::MaskedConnectionString};
    return &functions;
}
