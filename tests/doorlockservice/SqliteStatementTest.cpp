// The SQLite statement used many times: each use starts from a reset statement without the
// last use's values, and a failure at any step ends the use with SQLite's reason.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "doorlockservice/SqliteStatementUnit.h"

using Step = TSqliteStatement::Step;

// The in-memory database belongs to its one connection, so each test starts from the same three
// rows and sees nothing another test inserted.
class SqliteStatementTest : public ::testing::Test {
protected:
    SqliteStatementTest()
    {
        sqlite3_open(":memory:", &db_);
        // Key 'a' has two rows so that a use can end with one still unread. The CHECK lets a
        // negative V pass binding and fail only when the statement is stepped.
        sqlite3_exec(db_,
                     "CREATE TABLE T (K TEXT, V INTEGER CHECK (V >= 0));"
                     "INSERT INTO T VALUES ('a', 1), ('a', 2), ('b', 3);",
                     nullptr, nullptr, nullptr);
    }
    ~SqliteStatementTest() override { sqlite3_close_v2(db_); }

    sqlite3* db_ = nullptr;
};

TEST_F(SqliteStatementTest, EachUseStartsResetWithoutTheLastValues)
{
    // With ?1 NULL the second condition holds for every row, so a value left over from an earlier
    // use shows in the row count: 'a' gives two rows, NULL gives three.
    TSqliteStatement select(db_, "SELECT V FROM T WHERE K = ?1 OR ?1 IS NULL ORDER BY V");
    {
        TSqliteStatement::Use use(select);
        use.Bind(1, std::string("a"));
        ASSERT_EQ(use.Next(), Step::Row);
        EXPECT_STREQ(use.ColumnText(0), "1");
    }  // left with a row unread
    {
        TSqliteStatement::Use use(select);  // ?1 unbound: NULL, every row from the first
        ASSERT_EQ(use.Next(), Step::Row);
        EXPECT_STREQ(use.ColumnText(0), "1");
        EXPECT_EQ(use.Next(), Step::Row);
        EXPECT_EQ(use.Next(), Step::Row);
        EXPECT_STREQ(use.ColumnText(0), "3");
        EXPECT_EQ(use.Next(), Step::Done);
    }
}

TEST_F(SqliteStatementTest, AFailureEndsTheUseWithItsReasonAndTheNextUseWorks)
{
    TSqliteStatement insert(db_, "INSERT INTO T (K, V) VALUES (?1, ?2)");
    struct Case {
        const char* name;
        int index;  // of the text bound
        int32_t value;
        const char* error;
    };
    // The statement has two parameters, so index 3 fails while binding; -1 binds well and breaks
    // the CHECK in Next.
    const Case cases[] = {
        {"bind out of range", 3, 4, "column index out of range"},
        {"step refused", 1, -1, "CHECK constraint failed: V >= 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            TSqliteStatement::Use use(insert);
            // In the first case the valid bind to index 2 follows the failed one and must not hide
            // its error.
            use.Bind(c.index, std::string("c")).Bind(2, c.value);
            EXPECT_EQ(use.Next(), Step::Failed);
            EXPECT_EQ(use.Error(), c.error);
        }
        TSqliteStatement::Use use(insert);
        use.Bind(1, std::string("d")).Bind(2, 5);
        EXPECT_EQ(use.Next(), Step::Done);
        EXPECT_EQ(use.Changes(), 1);
    }
    // Each case adds one 'd' row after its failure, so two cases leave 2.
    TSqliteStatement count(db_, "SELECT COUNT(*) FROM T WHERE K = 'd'");
    TSqliteStatement::Use use(count);
    ASSERT_EQ(use.Next(), Step::Row);
    EXPECT_STREQ(use.ColumnText(0), "2");
}

TEST_F(SqliteStatementTest, AStatementThatIsNotThereFailsEveryUse)
{
    // Preparing fails here because the table does not exist, yet construction does not throw: the
    // reason is kept for the uses.
    TSqliteStatement missing(db_, "SELECT V FROM Nowhere WHERE K = ?1");
    TSqliteStatement closed(std::string("unable to open database file"));
    for (TSqliteStatement* statement : {&missing, &closed}) {
        // The second round shows that the failure is not used up by the first use.
        for (int i = 0; i < 2; ++i) {
            TSqliteStatement::Use use(*statement);
            use.Bind(1, std::string("a")).Bind(2, 1);
            EXPECT_EQ(use.Next(), Step::Failed);
        }
    }
    TSqliteStatement::Use a(missing), b(closed);
    a.Next();
    b.Next();
    EXPECT_EQ(a.Error(), "no such table: Nowhere");
    EXPECT_EQ(b.Error(), "unable to open database file");
}
