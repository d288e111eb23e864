#pragma once
// An SQLite statement prepared once and used many times. Each use binds its values (every bind
// checked), steps, and leaves the statement reset, its bindings cleared, when it ends.

#include <cstdint>
#include <memory>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class TSqliteStatement {
public:
    enum class Step { Row, Done, Failed };

    // A statement that is not there: every use fails with `why`.
    explicit TSqliteStatement(std::string why);
    // Prepares `sql` on the database for repeated use; when it cannot be prepared (a table
    // missing), every use fails with SQLite's reason.
    TSqliteStatement(sqlite3* db, const char* sql);
    ~TSqliteStatement();
    TSqliteStatement(TSqliteStatement&&) noexcept;
    TSqliteStatement& operator=(TSqliteStatement&&) noexcept;

    // One use of the statement. A failure (no statement, a bind, a step) is kept: later binds
    // do nothing, and Next reports Failed with the reason in Error.
    class Use {
    public:
        explicit Use(TSqliteStatement& statement);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

        // Binds parameter ?index; texts are copied.
        Use& Bind(int index, const std::string& text);
        Use& Bind(int index, int32_t value);
        Step Next();
        // A column of the current row as text; null for NULL.
        const char* ColumnText(int column) const;
        // A column of the current row as a number, as SQLite converts it; 0 for NULL.
        int32_t ColumnInt(int column) const;
        // The rows the finished statement inserted, updated or deleted.
        int Changes() const;
        const std::string& Error() const { return error_; }

    private:
        void Fail();  // keeps SQLite's message

        sqlite3_stmt* statement_;
        bool failed_ = false;
        std::string error_;
    };

private:
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    std::unique_ptr<sqlite3_stmt, Finalizer> handle_;
    std::string why_;  // why there is no statement
};
