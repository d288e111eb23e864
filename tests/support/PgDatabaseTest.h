#pragma once
// A test fixture on a real PostgreSQL server: one server for the test suite, a new empty
// database for every test. Tests are skipped when PostgreSQL is not installed.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/PgServer.h"

class PgDatabaseTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (PgServer::BinFolder().empty()) return;
        server_ = std::make_unique<PgServer>();
        startError_ = server_->Start();
    }
    static void TearDownTestSuite() { server_.reset(); }

    // A fixture that sets up more calls this first and stops when it skipped or failed.
    void SetUp() override
    {
        if (!server_) GTEST_SKIP() << "PostgreSQL is not installed (scripts/install-deps.sh)";
        ASSERT_EQ(startError_, "");
        ASSERT_EQ(server_->Start(), "");  // a test may have left it stopped
        database_ = server_->NewDatabase();
    }

    std::string Connection() const { return server_->ConnectionString(database_); }
    PgServer::Rows Query(const std::string& sql) const { return server_->Query(sql, database_); }

    static inline std::unique_ptr<PgServer> server_;
    static inline std::string startError_;
    std::string database_;
};
