/*
 * Wraps one prepared SQLite statement so that it can be run again and again without being compiled
 * anew. The statement object owns the handle, or the reason there is none, and a Use borrows the
 * handle for one round of Bind, Next and column reads. The first failure in a Use sticks, so
 * callers may chain binds and check the result of Next alone. Two Uses of one statement must not
 * overlap, as they would share its bindings and position.
 */
#include "doorlockservice/SqliteStatementUnit.h"

#include <sqlite3.h>

void TSqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

TSqliteStatement::TSqliteStatement(std::string why) : why_(std::move(why)) {}

TSqliteStatement::TSqliteStatement(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) ==
        SQLITE_OK) {
        handle_.reset(statement);
    } else {
        // The message is copied at once, as a later call on the connection may replace it; the
        // handle is null after a failed prepare, and finalizing null does nothing.
        why_ = sqlite3_errmsg(db);
        sqlite3_finalize(statement);
    }
}

TSqliteStatement::~TSqliteStatement() = default;
TSqliteStatement::TSqliteStatement(TSqliteStatement&&) noexcept = default;
TSqliteStatement& TSqliteStatement::operator=(TSqliteStatement&&) noexcept = default;

TSqliteStatement::Use::Use(TSqliteStatement& statement) : statement_(statement.handle_.get())
{
    // Without a handle the use starts out failed, which keeps Bind and Next from passing a null
    // statement to SQLite.
    if (statement_) return;
    failed_ = true;
    error_ = statement.why_;
}

TSqliteStatement::Use::~Use()
{
    if (!statement_) return;
    // The reset ends a read that stopped at a row, and it does not touch bound values; those are
    // cleared separately, or the next use would inherit them for a parameter it leaves unbound.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

void TSqliteStatement::Use::Fail()
{
    failed_ = true;
    error_ = sqlite3_errmsg(sqlite3_db_handle(statement_));
}

TSqliteStatement::Use& TSqliteStatement::Use::Bind(int index, const std::string& text)
{
    if (!failed_ && sqlite3_bind_text(statement_, index, text.data(),
                                      static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        Fail();
    return *this;
}

TSqliteStatement::Use& TSqliteStatement::Use::Bind(int index, int32_t value)
{
    if (!failed_ && sqlite3_bind_int(statement_, index, value) != SQLITE_OK) Fail();
    return *this;
}

TSqliteStatement::Step TSqliteStatement::Use::Next()
{
    if (failed_) return Step::Failed;
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return Step::Row;
    if (rc == SQLITE_DONE) return Step::Done;
    Fail();
    return Step::Failed;
}

const char* TSqliteStatement::Use::ColumnText(int column) const
{
    // The text belongs to SQLite and is gone after the next step or the end of this use: copy what
    // must last.
    return reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
}

int32_t TSqliteStatement::Use::ColumnInt(int column) const
{
    return sqlite3_column_int(statement_, column);
}

int TSqliteStatement::Use::Changes() const
{
    // SQLite keeps this count per connection, so read it before another write runs on the same
    // database.
    return sqlite3_changes(sqlite3_db_handle(statement_));
}
