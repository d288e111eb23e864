#include "doorlockservice/DoorlockRecordManagerUnit.h"

#include "platform/FileIo.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Schema.h"
#include "service/LogFileUnit.h"

namespace {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// A waiting writer (the sqlite3 shell, a backup) must not make a card operation fail.
constexpr int kBusyTimeoutMs = 5000;

constexpr const char* kSelectRoom = "SELECT LastCheckInTime FROM T_Room WHERE RoomNo = ?1";
constexpr const char* kUpdateRoom = "UPDATE T_Room SET LastCheckInTime = ?1 WHERE RoomNo = ?2";
// A room already stored keeps its row and time, as in the PostgreSQL store; the file's room
// index is not unique (older files may hold two rows for a room), so the statement checks.
constexpr const char* kInsertRoom =
    "INSERT INTO T_Room (RoomNo, LastCheckInTime) SELECT ?1, ?2 "
    "WHERE NOT EXISTS (SELECT 1 FROM T_Room WHERE RoomNo = ?1)";
constexpr const char* kInsertRecord =
    "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
    "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Leaves a prepared statement ready for its next use, whatever happened to this one.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementUse()
    {
        if (!statement_) return;
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement_;
};

// Binding checks its result: a failed bind is reported like a failed statement.
bool BindText(sqlite3_stmt* statement, int index, const std::string& value)
{
    return sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

bool BindTime(sqlite3_stmt* statement, int index, TDateTime value)
{
    return BindText(statement, index, value.ToString());
}

bool BindInt(sqlite3_stmt* statement, int index, int32_t value)
{
    return sqlite3_bind_int(statement, index, value) == SQLITE_OK;
}

// Removes a file when it goes out of scope, unless released.
class FileRemover {
public:
    explicit FileRemover(std::string path) : path_(std::move(path)) {}
    ~FileRemover() { if (!path_.empty()) ::unlink(path_.c_str()); }
    FileRemover(const FileRemover&) = delete;
    FileRemover& operator=(const FileRemover&) = delete;

private:
    std::string path_;
};

std::string SystemError(const std::string& what, const std::string& path)
{
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

void TDoorlockRecordManager::StatementDeleter::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

void TDoorlockRecordManager::DatabaseDeleter::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

// Until Open succeeds, operations report that the file could not be opened.
TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& log)
    : log_(log), openError_(sqlite3_errstr(SQLITE_CANTOPEN))
{
}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

void TDoorlockRecordManager::ReportFailure(const std::string& message)
{
    log_.WriteLog(TLogFile::OutsideText(message));
    // Failures are only logged and the service goes on, so whoever watches the process must
    // learn of the first one some other way.
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: card record store " << DatabasePath << ": " << message << std::endl;
}

bool TDoorlockRecordManager::Open(const std::string& databasePath)
{
    for (Prepared* p : {&selectRoom_, &updateRoom_, &insertRoom_, &insertRecord_}) *p = {};
    db_.reset();
    DatabasePath = databasePath;

    sqlite3* raw = nullptr;
    // No mutex of SQLite's own: the encoder station is the store's one lock owner.
    int rc = sqlite3_open_v2(databasePath.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
        // WAL lets readers work beside the service; FULL makes every record durable at commit.
        // These also make SQLite read the file, so a file that is no database fails here.
        rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                          nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        openError_ = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
        ReportFailure(openError_);
        return false;
    }
    openError_.clear();
    db_.reset(db.release());

    // Each statement is prepared once; one that cannot be (a missing table) reports its
    // reason at every use, as a failing command would.
    const std::pair<Prepared*, const char*> statements[] = {
        {&selectRoom_, kSelectRoom}, {&updateRoom_, kUpdateRoom},
        {&insertRoom_, kInsertRoom}, {&insertRecord_, kInsertRecord}};
    for (const auto& [prepared, sql] : statements) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                               nullptr) == SQLITE_OK) {
            prepared->Handle.reset(statement);
        } else {
            prepared->Error = sqlite3_errmsg(db_.get());
            sqlite3_finalize(statement);
        }
    }
    return true;
}

sqlite3_stmt* TDoorlockRecordManager::Use(Prepared& prepared)
{
    if (!db_) {
        ReportFailure(openError_);
        return nullptr;
    }
    if (!prepared.Handle) {
        ReportFailure(prepared.Error);
        return nullptr;
    }
    return prepared.Handle.get();
}

bool TDoorlockRecordManager::Run(const char* sql)
{
    if (!db_) return false;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    ReportFailure(sqlite3_errmsg(db_.get()));
    return false;
}

bool TDoorlockRecordManager::BeginTransaction()
{
    return db_ && Run("BEGIN");
}

bool TDoorlockRecordManager::CommitTransaction()
{
    if (Run("COMMIT")) return true;
    Run("ROLLBACK");
    return false;
}

void TDoorlockRecordManager::RollbackTransaction()
{
    Run("ROLLBACK");
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo)
{
    sqlite3_stmt* s = Use(selectRoom_);
    if (!s) return {};
    StatementUse use(s);
    if (!BindText(s, 1, roomNo)) {
        ReportFailure(sqlite3_errmsg(db_.get()));
        return {};
    }
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) {
        ReportFailure(sqlite3_errmsg(db_.get()));
        return {};
    }
    // NULL, empty or unreadable text all mean that no time is stored.
    const unsigned char* text = sqlite3_column_text(s, 0);
    if (!text) return {};
    return TDateTime::ParseStored(reinterpret_cast<const char*>(text)).value_or(TDateTime{});
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo,
                                                   TDateTime lastCheckInTime)
{
    sqlite3_stmt* s = Use(updateRoom_);
    if (!s) return;
    {
        StatementUse use(s);
        if (!BindTime(s, 1, lastCheckInTime) || !BindText(s, 2, roomNo) ||
            sqlite3_step(s) != SQLITE_DONE) {
            ReportFailure(sqlite3_errmsg(db_.get()));
            return;
        }
    }
    if (sqlite3_changes(db_.get()) == 0) InsertRoom(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    sqlite3_stmt* s = Use(insertRoom_);
    if (!s) return;
    StatementUse use(s);
    if (!BindText(s, 1, roomNo) || !BindTime(s, 2, lastCheckInTime) ||
        sqlite3_step(s) != SQLITE_DONE) {
        ReportFailure(sqlite3_errmsg(db_.get()));
        return;
    }
    if (sqlite3_changes(db_.get()) == 1) log_.WriteLog("新建房间" + TLogFile::OutsideText(roomNo));
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime)
{
    sqlite3_stmt* s = Use(insertRecord_);
    if (!s) return;
    StatementUse use(s);
    const bool bound = BindText(s, 1, RegisterId) && BindText(s, 2, CardNo) &&
                       BindText(s, 3, RoomNo) && BindInt(s, 4, CardType) &&
                       BindTime(s, 5, LastCheckInTime) && BindTime(s, 6, CheckInTime) &&
                       BindTime(s, 7, CheckOutTime) && BindInt(s, 8, IsCopy ? 1 : 0) &&
                       BindText(s, 9, GuestName) && BindTime(s, 10, OpratingTime);
    if (!bound || sqlite3_step(s) != SQLITE_DONE) ReportFailure(sqlite3_errmsg(db_.get()));
}

std::string TDoorlockRecordManager::CreateDatabase(const std::string& databasePath)
{
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(databasePath, ec))) return "";

    // Build the file under a temporary name beside it and link it into place only when
    // complete: a reader never sees half a schema, and an existing file is never replaced.
    // The records are the hotel's own: no world access, and the umask still applies.
    std::string temp;
    Fd fd = CreateUniqueFile(databasePath + ".new-", 0640, temp);
    if (!fd.Valid()) return SystemError("cannot create", databasePath + ".new-");
    FileRemover removeTemp(temp);
    fd.Close();

    {
        sqlite3* raw = nullptr;
        int rc = sqlite3_open_v2(temp.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        Database db(raw);
        if (rc != SQLITE_OK) return db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
        if (sqlite3_exec(db.get(), kClientDbSchema, nullptr, nullptr, nullptr) != SQLITE_OK ||
            sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK)
            return sqlite3_errmsg(db.get());
    }

    if (::link(temp.c_str(), databasePath.c_str()) != 0) {
        // Someone else created the file meanwhile: theirs stays.
        if (errno == EEXIST) return "";
        return SystemError("cannot create", databasePath);
    }
    return "";
}
