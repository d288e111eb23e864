// The encoder host's walls, tried by a native child (bash) confined as the host is: what the
// rules name is reachable, nothing else is; no TCP; no signal out of the domain, nor a look into
// another process's memory. (What a process of the same user shows in /proc without tracing
// rights, its environment say, lockserver withholds by being not dumpable.) A kernel with
// an older Landlock (the version capped) confines less, and says exactly what in one line.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "HostSandbox.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

// The exit status of bash running script in the sandbox; -1 when it could not run.
int RunConfined(const HostSandbox& sandbox, const std::string& script)
{
    ChildProcess child;
    std::string error;
    ChildProcess::Setting setting;
    setting.ruleset = sandbox.Ruleset();
    if (!child.Start({"/bin/bash", "-c", script}, {"PATH=/usr/bin:/bin"}, ChildProcess::Io::Quiet,
                     error, setting)) {
        ADD_FAILURE() << error;
        return -1;
    }
    EXPECT_TRUE(child.WaitUntil(ChildProcess::Clock::now() + std::chrono::seconds(20)));
    return child.ExitStatus();
}

class HostSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (HostSandbox::KernelAbi() < 6) GTEST_SKIP() << "this kernel's Landlock is older than version 6";
        std::filesystem::create_directories(dir_.File("readable"));
        std::filesystem::create_directories(dir_.File("prefix"));
        WriteFileBytes(dir_.File("readable/dll.txt"), "dll\n");
        WriteFileBytes(dir_.File("prefix/reg.txt"), "reg\n");
        WriteFileBytes(dir_.File("Option.ini"), "[SysOption]\n");
        ASSERT_TRUE(listener_.Listening());
        port_ = std::to_string(listener_.Port());
    }

    HostSandbox::Paths Paths() const
    {
        HostSandbox::Paths paths;
        paths.execute = {"/usr", "/bin", "/lib", "/lib64"};
        paths.read = {"/etc", "/proc", dir_.File("readable")};
        paths.readWrite = {dir_.File("prefix")};
        paths.devices = {"/dev/null"};
        return paths;
    }

    TempDir dir_;
    LoopbackListener listener_;  // a port that may not be reached from inside
    std::string port_;
};

TEST_F(HostSandboxTest, OnlyWhatTheRulesNameIsReachable)
{
    const HostSandbox sandbox(Paths());
    ASSERT_GE(sandbox.Ruleset(), 0);
    EXPECT_EQ(sandbox.Unconfined(), "");
    const std::string parent = std::to_string(::getpid());
    struct Case {
        const char* what;
        std::string script;
        bool allowed;
    };
    const std::vector<Case> cases = {
        {"read a file of a readable folder", "cat " + dir_.File("readable/dll.txt"), true},
        {"write into a readable folder", "echo x > " + dir_.File("readable/new.txt"), false},
        {"write and remove in the prefix", "echo x > " + dir_.File("prefix/new.txt") + " && rm " + dir_.File("prefix/reg.txt"), true},
        {"read a file beside them", "cat " + dir_.File("Option.ini"), false},
        {"truncate a file beside them", "truncate -s 0 " + dir_.File("Option.ini"), false},
        {"list /tmp", "ls /tmp", false},
        {"write to an allowed device", "echo x > /dev/null", true},
        {"the parent's memory", "head -c 1 /proc/" + parent + "/mem", false},
        {"signal the parent", "kill -0 " + parent, false},
        {"signal itself", "kill -0 $$", true},
        {"connect to a local TCP port", "exec 3<>/dev/tcp/127.0.0.1/" + port_, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RunConfined(sandbox, c.script) == 0, c.allowed) << c.what << ": " << c.script;
    EXPECT_EQ(ReadFileBytes(dir_.File("Option.ini")), "[SysOption]\n");
}

TEST_F(HostSandboxTest, AnOlderLandlockConfinesLessAndSaysWhat)
{
    const std::string parent = std::to_string(::getpid());
    const std::string connect = "exec 3<>/dev/tcp/127.0.0.1/" + port_;
    const std::string signal = "kill -0 " + parent;
    const std::string read = "cat " + dir_.File("Option.ini");
    struct Case {
        int abi;
        std::string line;
        bool connects, signals, reads;
    };
    const std::vector<Case> cases = {
        {5, "内核的Landlock版本为5, 卡机库以下方面不受限制: 向本程序发信号(需要版本6)", false, true, false},
        {3, "内核的Landlock版本为3, 卡机库以下方面不受限制: TCP连接与监听(需要版本4); 向本程序发信号(需要版本6)",
         true, true, false},
        {0, "内核没有Landlock(或已关闭): 卡机库不受限制, 可以读写本服务用户能读写的所有文件、连接网络、向本程序发信号",
         true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.abi));
        const HostSandbox sandbox(Paths(), c.abi);
        EXPECT_EQ(sandbox.Unconfined(), c.line);
        EXPECT_EQ(sandbox.Ruleset() >= 0, c.abi > 0);
        EXPECT_EQ(RunConfined(sandbox, connect) == 0, c.connects);
        EXPECT_EQ(RunConfined(sandbox, signal) == 0, c.signals);
        EXPECT_EQ(RunConfined(sandbox, read) == 0, c.reads);
    }
}

}  // namespace
