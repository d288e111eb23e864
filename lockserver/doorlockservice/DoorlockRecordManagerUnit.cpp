#include "doorlockservice/DoorlockRecordManagerUnit.h"

#include "platform/FileIo.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Schema.h"
#include "doorlockservice/SqliteStatementUnit.h"
#include "service/LogFileUnit.h"

namespace {

using Database = std::unique_ptr<sqlite3, TDoorlockRecordManager::DatabaseDeleter>;

// A waiting writer (the sqlite3 shell, a backup) must not make a card operation fail, unless
// the caller has set a deadline of its own (WaitForLocksUntil).
constexpr std::chrono::milliseconds kBusyTimeout{5000};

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
// Stored times are text that sorts as the times do (NULL below any); among equal times the
// highest rowid is the row added last, since SQLite gives each new row one above the highest.
constexpr const char* kSelectLastRecord =
    "SELECT RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime, "
    "IsCopy, GuestName, OpratingTime FROM T_IssueCardRecord WHERE CardNo = ?1 "
    "ORDER BY OpratingTime DESC, rowid DESC LIMIT 1";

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

// A text column; NULL reads as empty.
std::string TextAt(const TSqliteStatement::Use& use, int column)
{
    const char* text = use.ColumnText(column);
    return text ? text : "";
}

// A time column; NULL, empty or unreadable text all mean that no time is stored.
TDateTime TimeAt(const TSqliteStatement::Use& use, int column)
{
    const char* text = use.ColumnText(column);
    if (!text) return {};
    return TDateTime::ParseStored(text).value_or(TDateTime{});
}

}  // namespace

void TDoorlockRecordManager::DatabaseDeleter::operator()(sqlite3* db) const
{
    sqlite3_close_v2(db);
}

// Until Open succeeds, operations report that the file could not be opened.
TDoorlockRecordManager::TDoorlockRecordManager(TLogFile& log)
    : TDoorlockRecordStore(log),
      selectRoom_(sqlite3_errstr(SQLITE_CANTOPEN)),
      updateRoom_(sqlite3_errstr(SQLITE_CANTOPEN)),
      insertRoom_(sqlite3_errstr(SQLITE_CANTOPEN)),
      insertRecord_(sqlite3_errstr(SQLITE_CANTOPEN)),
      selectLastRecord_(sqlite3_errstr(SQLITE_CANTOPEN)),
      openError_(sqlite3_errstr(SQLITE_CANTOPEN))
{
}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

const std::string& TDoorlockRecordManager::Where() const
{
    return DatabasePath;
}

bool TDoorlockRecordManager::Open(const std::string& databasePath)
{
    Statements(sqlite3_errstr(SQLITE_CANTOPEN));
    db_.reset();
    DatabasePath = databasePath;

    sqlite3* raw = nullptr;
    // No mutex of SQLite's own: the encoder station is the store's one lock owner.
    int rc = sqlite3_open_v2(databasePath.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    Database db(raw);
    if (rc == SQLITE_OK) {
        sqlite3_busy_handler(db.get(), &TDoorlockRecordManager::WaitForLock, this);
        // WAL lets readers work beside the service; FULL makes every record durable at commit.
        // These also make SQLite read the file, so a file that is no database fails here.
        rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", nullptr,
                          nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        const std::string error = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
        Statements(error);
        openError_ = error;
        ReportFailure(error, true);
        return false;
    }
    db_.reset(db.release());

    // Each statement is prepared once; one that cannot be (a missing table) reports its
    // reason at every use, as a failing command would.
    selectRoom_ = TSqliteStatement(db_.get(), kSelectRoom);
    updateRoom_ = TSqliteStatement(db_.get(), kUpdateRoom);
    insertRoom_ = TSqliteStatement(db_.get(), kInsertRoom);
    insertRecord_ = TSqliteStatement(db_.get(), kInsertRecord);
    selectLastRecord_ = TSqliteStatement(db_.get(), kSelectLastRecord);
    return true;
}

void TDoorlockRecordManager::Statements(const std::string& why)
{
    for (TSqliteStatement* s :
         {&selectRoom_, &updateRoom_, &insertRoom_, &insertRecord_, &selectLastRecord_})
        *s = TSqliteStatement(why);
}

TSqliteStatement::Step TDoorlockRecordManager::Step(TSqliteStatement::Use& use)
{
    const TSqliteStatement::Step step = use.Next();
    if (step == TSqliteStatement::Step::Failed) ReportFailure(use.Error());
    return step;
}

bool TDoorlockRecordManager::Run(const char* sql)
{
    if (!db_) return false;
    if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
    ReportFailure(sqlite3_errmsg(db_.get()));
    return false;
}

int TDoorlockRecordManager::WaitForLock(void* self, int count)
{
    auto* store = static_cast<TDoorlockRecordManager*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) store->busySince_ = now;
    const auto deadline = store->lockDeadline_ != std::chrono::steady_clock::time_point{}
                              ? store->lockDeadline_
                              : store->busySince_ + kBusyTimeout;
    if (now >= deadline) return 0;
    // Short sleeps first: most locks (a checkpoint, another station's commit) are brief.
    const auto step = std::chrono::milliseconds(count < 10 ? 1 : count < 30 ? 5 : 25);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
    return 1;
}

void TDoorlockRecordManager::WaitForLocksUntil(std::chrono::steady_clock::time_point deadline)
{
    lockDeadline_ = deadline;
}

bool TDoorlockRecordManager::BeginTransaction()
{
    if (!db_) {
        // Why the file is not open: what its writes would fail with.
        ReportFailure(openError_);
        return false;
    }
    return Run("BEGIN");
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
    TSqliteStatement::Use use(selectRoom_);
    use.Bind(1, roomNo);
    if (Step(use) != TSqliteStatement::Step::Row) return {};
    return TimeAt(use, 0);
}

bool TDoorlockRecordManager::UpdateLastCheckInTime(const std::string& roomNo,
                                                   TDateTime lastCheckInTime)
{
    int changed = 0;
    {
        TSqliteStatement::Use use(updateRoom_);
        use.Bind(1, lastCheckInTime.ToString()).Bind(2, roomNo);
        if (Step(use) == TSqliteStatement::Step::Failed) return false;
        changed = use.Changes();
    }
    return changed != 0 || InsertRoom(roomNo, lastCheckInTime);
}

bool TDoorlockRecordManager::InsertRoom(const std::string& roomNo, TDateTime lastCheckInTime)
{
    TSqliteStatement::Use use(insertRoom_);
    use.Bind(1, roomNo).Bind(2, lastCheckInTime.ToString());
    if (Step(use) != TSqliteStatement::Step::Done) return false;
    if (use.Changes() == 1) LogNewRoom(roomNo);
    return true;
}

bool TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime)
{
    TSqliteStatement::Use use(insertRecord_);
    use.Bind(1, RegisterId).Bind(2, CardNo).Bind(3, RoomNo).Bind(4, CardType);
    use.Bind(5, LastCheckInTime.ToString()).Bind(6, CheckInTime.ToString());
    use.Bind(7, CheckOutTime.ToString()).Bind(8, IsCopy ? 1 : 0).Bind(9, GuestName);
    use.Bind(10, OpratingTime.ToString());
    return Step(use) == TSqliteStatement::Step::Done;
}

std::optional<TIssueCardRecord> TDoorlockRecordManager::LastIssueCardRecord(
    const std::string& cardNo)
{
    TSqliteStatement::Use use(selectLastRecord_);
    use.Bind(1, cardNo);
    if (Step(use) != TSqliteStatement::Step::Row) return std::nullopt;
    TIssueCardRecord record;
    record.RegisterId = TextAt(use, 0);
    record.CardNo = TextAt(use, 1);
    record.RoomNo = TextAt(use, 2);
    record.CardType = use.ColumnInt(3);
    record.LastCheckInTime = TimeAt(use, 4);
    record.CheckInTime = TimeAt(use, 5);
    record.CheckOutTime = TimeAt(use, 6);
    record.IsCopy = use.ColumnInt(7) != 0;
    record.GuestName = TextAt(use, 8);
    record.OpratingTime = TimeAt(use, 9);
    return record;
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
