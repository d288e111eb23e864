// What lockserver creates in its data folder is no more open than the umask allows, and never
// open to other users: folders 0750, files 0640, files holding a password 0600.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/DateTime.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

const std::string kDeploy = DEPLOY_DIR;

TEST(FileModes, WhatTheServerCreatesHonoursTheUmaskAndStaysPrivate)
{
    for (const mode_t mask : {mode_t(022), mode_t(077)}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        TempDir dir;
        const std::string data = dir.File("data/hotel");
        const int port = FreePort();
        // The simulated encoder makes its own state folder, which is checked too.
        const std::string sim = dir.File("sim/encoder");
        const std::vector<std::pair<std::string, std::string>> env = {
            {"QXSIM_DIR", sim}, {"QT_QPA_PLATFORM", "no-such-platform"}};
        Umask umask(mask);
        ProcessResult init = RunProgram(kDeploy + "/lockserver", {"--init-db", "--dir", data}, "", env);
        ASSERT_EQ(init.exitCode, 0) << init.err;
        // The settings come from the test; what the programs write is checked below.
        WriteFileBytes(data + "/Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                                 "\r\n[DoorlockOption]\r\nPortName=COM1\r\nHotelId=1A2B\r\n");
        ::chmod((data + "/Option.ini").c_str(), 0600);
        {
            BackgroundProcess server(kDeploy + "/lockserver", {"--headless", "--dir", data},
                                     dir.File("stdout.txt"), dir.File("stderr.txt"), env);
            ASSERT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(dir.File("stderr.txt"));
            const std::string checkOut = TDateTime::Now().AddDays(2).DateString();
            ProcessResult issued = RunProgram(
                kDeploy + "/lockctl", {"--port", std::to_string(port), "--timeout", "10"},
                "<Request type=\"IssueCard\"><RequestID/><RegisterId>R1</RegisterId>"
                "<Building>00</Building><Floor>01</Floor><Room>01</Room><GuestName>A</GuestName>"
                "<CheckInDate>2024-05-01</CheckInDate><CheckInTime>14:00:00</CheckInTime>"
                "<CheckOutDate>" + checkOut + "</CheckOutDate><CheckOutTime>12:00:00</CheckOutTime>"
                "<IsCopy>0</IsCopy></Request>");
            EXPECT_EQ(issued.exitCode, 0) << issued.err;
            server.Signal(SIGTERM);
            EXPECT_EQ(server.Wait(10000), 0);
        }
        int checked = 0;
        std::vector<std::filesystem::path> made = {dir.File("data"), data, dir.File("sim"), sim};
        for (const std::string& folder : {data, sim})
            for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
                made.push_back(entry.path());
        for (const std::filesystem::path& path : made) {
            struct stat st{};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
            const mode_t mode = st.st_mode & 07777;
            const mode_t most = S_ISDIR(st.st_mode) ? 0750 : path.filename() == "Option.ini" ? 0600 : 0640;
            EXPECT_EQ(mode & ~(most & ~mask), 0u) << path << " is " << std::oct << mode;
            ++checked;
        }
        EXPECT_GE(checked, 7);  // the folders, Client.db, the day's log and the encoder's state at least
    }
}

}  // namespace
