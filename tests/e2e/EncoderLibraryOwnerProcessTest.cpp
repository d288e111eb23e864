// lockserver run by an ordinary user refuses an encoder library that this user could replace,
// as it stops for one that cannot be loaded; a library that only root may replace is used, and
// root is not asked.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DateTime.h"
#include "platform/GbkCodec.h"
#include "support/LoadGenerator.h"
#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

const std::string kServer = std::string(DEPLOY_DIR) + "/lockserver";
// The simulated encoder's library: a Linux library with every function the driver needs.
const std::string kLibrary = std::string(DEPLOY_DIR) + "/libqxlocksdk.so";
// Matched in two ways: a refused case expects it in the log followed by the library's path, and an
// accepted case expects it nowhere in the log.
const std::string kRefusal = "拒绝加载门锁接口库 ";

// Hands a file or a whole tree to uid, using the same number for the group. The path itself comes
// first because the recursive iterator yields only what lies below it. lchown changes a symbolic
// link itself and not its target. A failed ASSERT leaves only this helper, so the caller carries
// on.
void Own(const std::filesystem::path& path, uid_t uid)
{
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    if (!std::filesystem::is_directory(path)) return;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

// Each case gets fresh folders and a port of its own, puts the library in place, names it in
// Option.ini and gives the data folder to nobody. A refused start is then run to its end and its
// messages compared; an accepted one must serve a request and stop cleanly.
TEST(EncoderLibraryOwnerProcess, ALibraryItsUserCouldReplaceStopsTheStart)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run lockserver as another user";
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* what;
        bool asNobody;
        // Puts the library in place; returns the setting "EncoderLibrary".
        std::function<std::string(const TempDir& data, const TempDir& rootFolder)> place;
        // Empty: the library is used. Else the start of the reason, after the part of the path
        // that lets the user replace it.
        std::string refusedFor;
        // Called only when refusedFor is not empty, which is why the accepted cases can hold
        // nullptr.
        std::function<std::string(const TempDir& data, const TempDir& rootFolder)> part;
    };
    const std::vector<Case> cases = {
        {"in the data folder, which is the user's", true,
         [](const TempDir& data, const TempDir&) {
             std::filesystem::create_directory(data.File("encoder"));
             std::filesystem::copy_file(kLibrary, data.File("encoder/libqxlocksdk.so"));
             return data.File("encoder/libqxlocksdk.so");
         },
         " is owned by that user", [](const TempDir& data, const TempDir&) { return data.Path().string(); }},
        {"a relative setting, taken from the data folder", true,
         [](const TempDir& data, const TempDir&) {
             std::filesystem::copy_file(kLibrary, data.File("libqxlocksdk.so"));
             return std::string("libqxlocksdk.so");
         },
         " is owned by that user", [](const TempDir& data, const TempDir&) { return data.Path().string(); }},
        {"root's folder, a file anyone may write", true,
         [](const TempDir&, const TempDir& rootFolder) {
             // rootFolder is never passed to Own, so the file stays root's and only its mode lets
             // nobody write it. chmod ignores the umask, so the mode is exactly the 0666 that the
             // expected message quotes.
             std::filesystem::copy_file(kLibrary, rootFolder.File("libqxlocksdk.so"));
             ::chmod(rootFolder.File("libqxlocksdk.so").c_str(), 0666);
             return rootFolder.File("libqxlocksdk.so");
         },
         " is writable by that user (mode 0666",
         [](const TempDir&, const TempDir& rootFolder) { return rootFolder.File("libqxlocksdk.so"); }},
        {"root's folder and file", true,
         [](const TempDir&, const TempDir& rootFolder) {
             std::filesystem::copy_file(kLibrary, rootFolder.File("libqxlocksdk.so"));
             ::chmod(rootFolder.File("libqxlocksdk.so").c_str(), 0644);
             return rootFolder.File("libqxlocksdk.so");
         },
         "", nullptr},
        {"run by root, in the data folder of another user", false,
         [](const TempDir& data, const TempDir&) {
             // Own later gives this copy to nobody, as in the refused cases; the difference is
             // that the server runs as root here.
             std::filesystem::copy_file(kLibrary, data.File("libqxlocksdk.so"));
             return data.File("libqxlocksdk.so");
         },
         "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir data;
        TempDir rootFolder;
        // Others may enter and read the folder but not write to it, so the folder itself gives
        // nobody no way to swap the file.
        ASSERT_EQ(::chmod(rootFolder.Path().c_str(), 0755), 0);
        const int port = FreePort();
        ASSERT_EQ(PrepareRecordingStation(data, port), "");
        const std::string setting = c.place(data, rootFolder);
        // Appends to the settings already there, so it has to follow PrepareRecordingStation.
        WriteFileBytes(data.File("Option.ini"),
                       ReadFileBytes(data.File("Option.ini")) + "EncoderLibrary=" + setting + "\r\n");
        std::string program = kServer;
        std::vector<std::string> args = {"--headless", "--dir", data.Path().string()};
        std::vector<std::pair<std::string, std::string>> env = {{"QXSIM_DIR", data.File("sim")}};
        if (c.asNobody) RunAsNobody(data.File("bin"), {"libqxlocksdk.so"}, program, args, env);
        // Comes after every file has been put into the data folder, so that all of them change
        // owner.
        Own(data.Path(), kNobody);
        // Reads the file again on each call, so it shows what has been logged up to that moment.
        const auto log = [&data] {
            return GbkToUtf8(ReadFileBytes(data.File(TDateTime::Now().CompactDate() + ".LOG")));
        };
        // Messages are expected to name the full path: the setting "libqxlocksdk.so" becomes that
        // file in the data folder.
        const std::string path = std::filesystem::path(setting).is_absolute() ? setting : data.File(setting);

        if (!c.refusedFor.empty()) {
            const ProcessResult r = RunProgram(program, args, "", env, 30000);
            EXPECT_EQ(r.exitCode, 1) << r.err;
            const std::string reason = "the user nobody (uid 65534) that runs lockserver could replace it: ";
            EXPECT_NE(r.err.find("lockserver: refusing the encoder library " + path + ": " + reason),
                      std::string::npos)
                << r.err;
            // In the first case the data folder, encoder and the library all belong to nobody, and
            // the data folder is the part expected to be named.
            const std::string part = c.part(data, rootFolder) + c.refusedFor;
            EXPECT_NE(r.err.find(part), std::string::npos) << r.err << "\nexpected: " << part;
            EXPECT_NE(log().find(kRefusal + path + ": " + reason), std::string::npos) << log();
            EXPECT_NE(log().find(part), std::string::npos) << log();
            continue;
        }
        // The output files lie beside the data folder, not in it, so they are removed one by one
        // at the end; the port keeps their names apart.
        BackgroundProcess server(program, args, data.File("../stdout-" + std::to_string(port)),
                                 data.File("../stderr-" + std::to_string(port)), env);
        const std::string err = data.File("../stderr-" + std::to_string(port));
        EXPECT_TRUE(WaitForPort(port, 10000)) << ReadFileBytes(err);
        // Any result code will do: this checks that requests are answered, not that a card was
        // read.
        EXPECT_NE(Exchange(port, "<Request type=\"ReadCard\"/>").find("<ResultCode>"), std::string::npos);
        // For a server run by root the entry would be root's either way, so the check would show
        // nothing.
        if (c.asNobody) {
            // Not dumpable: its /proc entries belong to root, so that nothing else its user runs
            // (an encoder library's host, say) may read or write its memory.
            struct stat info {};
            ASSERT_EQ(::stat(("/proc/" + std::to_string(server.Pid()) + "/mem").c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 0u) << "lockserver, run as nobody, is dumpable";
        }
        server.Signal(SIGTERM);
        // Once the process has ended it can write no more, so the searches below for a missing
        // refusal cover its whole output.
        EXPECT_EQ(server.Wait(20000), 0);
        EXPECT_EQ(log().find(kRefusal), std::string::npos) << log();
        EXPECT_EQ(ReadFileBytes(err).find("refusing"), std::string::npos) << ReadFileBytes(err);
        std::filesystem::remove(err);
        std::filesystem::remove(data.File("../stdout-" + std::to_string(port)));
    }
}

}  // namespace
