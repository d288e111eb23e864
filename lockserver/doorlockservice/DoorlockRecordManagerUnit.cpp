#include "doorlockservice/DoorlockRecordManagerUnit.h"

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
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// A waiting writer (the sqlite3 shell, a backup) must not make a card operation fail.
constexpr int kBusyTimeoutMs = 5000;

void BindText(sqlite3_stmt* statement, int index, const std::string& value)
{
    sqlite3_bind_text(statement, index, value.data(), static_cast<int>(value.size()),
                      SQLITE_TRANSIENT);
}

void BindTime(sqlite3_stmt* statement, int index, TDateTime value)
{
    BindText(statement, index, value.ToString());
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

using FailureReport = std::function<void(const std::string& message)>;

// The statement, or an empty one after reporting why it could not be made. Without an open
// database the reason is the one the open failed with.
Statement Prepare(sqlite3* db, const std::string& openError, const FailureReport& fail,
                  const char* sql)
{
    if (!db) {
        fail(openError);
        return nullptr;
    }
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        fail(sqlite3_errmsg(db));
        sqlite3_finalize(statement);
        return nullptr;
    }
    return Statement(statement);
}

// Runs a statement that returns no rows; reports SQLite's message when it fails.
bool Execute(sqlite3* db, const FailureReport& fail, sqlite3_stmt* statement)
{
    if (sqlite3_step(statement) == SQLITE_DONE) return true;
    fail(sqlite3_errmsg(db));
    return false;
}

}  // namespace

// Until Open succeeds, operations report that the file could not be opened.
TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& log)
    : log_(log), openError_(sqlite3_errstr(SQLITE_CANTOPEN))
{
}

TDoorlockRecordManager::~TDoorlockRecordManager()
{
    sqlite3_close(db_);
}

void TDoorlockRecordManager::ReportFailure(const std::string& message)
{
    log_.WriteLog(message);
    // Failures are only logged and the service goes on, so whoever watches the process must
    // learn of the first one some other way.
    if (failureReported_) return;
    failureReported_ = true;
    std::cerr << "lockserver: card record store " << DatabasePath << ": " << message << std::endl;
}

std::function<void(const std::string&)> TDoorlockRecordManager::Failures()
{
    return [this](const std::string& message) { ReportFailure(message); };
}

bool TDoorlockRecordManager::Open(const std::string& databasePath)
{
    std::lock_guard lock(mutex_);
    sqlite3_close(db_);
    db_ = nullptr;
    DatabasePath = databasePath;

    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(databasePath.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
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
    db_ = db.release();
    return true;
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& roomNo)
{
    std::lock_guard lock(mutex_);
    Statement statement =
        Prepare(db_, openError_, Failures(), "SELECT LastCheckInTime FROM T_Room WHERE RoomNo = ?1");
    if (!statement) return {};
    BindText(statement.get(), 1, roomNo);

    int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) {
        ReportFailure(sqlite3_errmsg(db_));
        return {};
    }
    // NULL, empty or unreadable text all mean that no time is stored.
    const unsigned char* text = sqlite3_column_text(statement.get(), 0);
    if (!text) return {};
    return TDateTime::ParseStored(reinterpret_cast<const char*>(text)).value_or(TDateTime{});
}

void TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo,
                                                   TDateTime lastCheckInTime)
{
    std::lock_guard lock(mutex_);
    Statement statement = Prepare(db_, openError_, Failures(),
                                  "UPDATE T_Room SET LastCheckInTime = ?1 WHERE RoomNo = ?2");
    if (!statement) return;
    BindTime(statement.get(), 1, lastCheckInTime);
    BindText(statement.get(), 2, roomNo);
    if (!Execute(db_, Failures(), statement.get())) return;
    if (sqlite3_changes(db_) == 0) InsertRoomLocked(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    std::lock_guard lock(mutex_);
    InsertRoomLocked(roomNo, lastCheckInTime);
}

void TDoorlockRecordManager::InsertRoomLocked(const std::string& roomNo, TDateTime lastCheckInTime)
{
    Statement statement = Prepare(db_, openError_, Failures(),
                                  "INSERT INTO T_Room (RoomNo, LastCheckInTime) VALUES (?1, ?2)");
    if (!statement) return;
    BindText(statement.get(), 1, roomNo);
    BindTime(statement.get(), 2, lastCheckInTime);
    if (Execute(db_, Failures(), statement.get())) log_.WriteLog("新建房间" + roomNo);
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime)
{
    std::lock_guard lock(mutex_);
    Statement statement = Prepare(
        db_, openError_, Failures(),
        "INSERT INTO T_IssueCardRecord (RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, "
        "CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!statement) return;
    sqlite3_stmt* s = statement.get();
    BindText(s, 1, RegisterId);
    BindText(s, 2, CardNo);
    BindText(s, 3, RoomNo);
    sqlite3_bind_int(s, 4, CardType);
    BindTime(s, 5, LastCheckInTime);
    BindTime(s, 6, CheckInTime);
    BindTime(s, 7, CheckOutTime);
    sqlite3_bind_int(s, 8, IsCopy ? 1 : 0);
    BindText(s, 9, GuestName);
    BindTime(s, 10, OpratingTime);
    Execute(db_, Failures(), s);
}

std::string TDoorlockRecordManager::CreateDatabase(const std::string& databasePath)
{
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(databasePath, ec))) return "";

    // Build the file under a temporary name beside it and link it into place only when
    // complete: a reader never sees half a schema, and an existing file is never replaced.
    std::string temp = databasePath + ".new-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return SystemError("cannot create", temp);
    FileRemover removeTemp(temp);
    ::fchmod(fd, 0644);
    ::close(fd);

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
