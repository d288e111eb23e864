// The process helpers the end-to-end tests rely on: a program that outlives its time is
// killed instead of being waited for, and the environment handed over is the one asked for.

#include <gtest/gtest.h>

#include <chrono>

#include "support/Process.h"

namespace {

TEST(ProcessSupportTest, AProgramThatOutlivesItsTimeIsKilled)
{
    const auto start = std::chrono::steady_clock::now();
    ProcessResult r = RunProgram("/bin/sleep", {"60"}, "", {}, 300);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.exitCode, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

    // Closing its output early does not count as having ended.
    r = RunProgram("/bin/sh", {"-c", "exec >&- 2>&-; sleep 60"}, "", {}, 300);
    EXPECT_TRUE(r.timedOut);
}

TEST(ProcessSupportTest, TheChildSeesTheEnvironmentAskedFor)
{
    ProcessResult r = RunProgram("/usr/bin/env", {}, "", {{"LOCKTEST_A", "1"}, {"LOCKTEST_A", "2"}, {"LOCKTEST_B", "x"}});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("\nLOCKTEST_A=2\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("LOCKTEST_A=1"), std::string::npos);
    EXPECT_NE(r.out.find("\nLOCKTEST_B=x\n"), std::string::npos);
    EXPECT_NE(r.out.find("PATH="), std::string::npos);  // the rest of this process's environment

    // A missing program is an error of the caller, not a child that exits with 127.
    EXPECT_THROW(RunProgram("/no/such/program", {}), std::runtime_error);
}

}  // namespace
