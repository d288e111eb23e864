// The loader takes every library from the run paths the build gave: never from the current
// folder, which an empty run-path entry means, nor from a folder relative to it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/Process.h"
#include "support/TestSupport.h"

namespace {

const std::string kDeploy = DEPLOY_DIR;

bool IsElf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    in.read(magic, sizeof magic);
    return in && std::string(magic, sizeof magic) == "\x7f" "ELF";
}

std::vector<std::string> DynamicEntries(const std::string& file, const std::string& tag)
{
    ProcessResult r = RunProgram("/usr/bin/readelf", {"-d", file});
    std::vector<std::string> values;
    const std::regex line("\\(" + tag + "\\)[^\\[]*\\[(.*)\\]");
    std::smatch m;
    std::string::const_iterator from = r.out.begin();
    while (std::regex_search(from, r.out.cend(), m, line)) {
        values.push_back(m[1]);
        from = m[0].second;
    }
    return values;
}

// Runs `program` with `args` from `folder` as its current folder.
ProcessResult RunFrom(const std::filesystem::path& folder, const std::string& program,
                      const std::vector<std::string>& args)
{
    std::vector<std::string> shellArgs = {"-c", "cd \"$0\" && exec \"$@\"", folder.string(), program};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    return RunProgram("/bin/sh", shellArgs, "", {{"QT_QPA_PLATFORM", "no-such-platform"}});
}

TEST(RunPath, EveryBuiltBinaryHasOnlyAbsoluteOrOriginEntries)
{
    const std::filesystem::path build = std::filesystem::path(kDeploy).parent_path();
    int checked = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(build)) {
        if (!entry.is_regular_file() || !IsElf(entry.path())) continue;
        const std::string file = entry.path().string();
        if (file.ends_with(".o") || file.ends_with(".a")) continue;
        for (const std::string& tag : {std::string("RUNPATH"), std::string("RPATH")}) {
            for (const std::string& paths : DynamicEntries(file, tag)) {
                ++checked;
                // A leading or trailing separator makes an empty entry as much as a doubled one.
                const std::string list = paths + ":";
                for (std::size_t start = 0, end; (end = list.find(':', start)) != std::string::npos;
                     start = end + 1) {
                    const std::string path = list.substr(start, end - start);
                    EXPECT_TRUE(path.starts_with("/") || path == "$ORIGIN" ||
                                path.starts_with("$ORIGIN/"))
                        << file << ": " << paths;
                }
            }
        }
    }
    EXPECT_GT(checked, 4);
}

TEST(RunPath, ProgramsDoNotLoadALibraryPlantedInTheCurrentFolder)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {kDeploy + "/lockserver", {"--version"}},
        {kDeploy + "/lockdemo", {"--version"}},
    };
    // Libraries the C library and the C++ run time need themselves are left out: the planted
    // library needs them too.
    const std::vector<std::string> system = {"libc.so.6", "libm.so.6", "libstdc++.so.6",
                                             "libgcc_s.so.1"};
    for (const Case& c : cases) {
        std::vector<std::string> names = DynamicEntries(c.program, "NEEDED");
        // The encoder library is loaded by name too, when the program finds none beside it.
        names.push_back("libqxlocksdk.so");
        for (const std::string& name : names) {
            if (std::find(system.begin(), system.end(), name) != system.end()) continue;
            TempDir cwd;
            std::filesystem::copy_file(PLANTED_LIBRARY, cwd.Path() / name);
            ProcessResult r = RunFrom(cwd.Path(), c.program, c.args);
            EXPECT_EQ(r.exitCode, 0) << c.program << " beside " << name << "\n" << r.err;
            EXPECT_EQ(r.err.find("planted"), std::string::npos) << c.program << "\n" << r.err;
        }
    }
}

// Without /proc the program cannot tell its own folder. It must then load none of its own
// libraries (window part, PostgreSQL support, encoder host, FIAS link) rather than the ones
// planted in the current folder, say why, and keep its default data out of the current
// folder. Runs lockserver in a mount namespace of its own with an empty /proc; the dynamic
// loader, which cannot read /proc either, finds the program's libraries through
// LD_LIBRARY_PATH.
TEST(RunPath, WithoutProcNoLibraryComesFromTheCurrentFolder)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime needs /proc itself: it reads its options from /proc/self/environ and
    // stops the program's threads through /proc/<pid>/task. The plain build runs this test.
    GTEST_SKIP() << "a sanitized lockserver cannot run without /proc";
#endif
    const std::string noProc = "mount -t tmpfs none /proc && cd \"$0\" && exec \"$@\"";
    if (RunProgram("/usr/bin/unshare", {"--mount", "--fork", "/bin/sh", "-c", noProc, "/", "/bin/true"})
            .exitCode != 0)
        GTEST_SKIP() << "no mount namespace can be made here";

    struct Case {
        std::string what;
        std::string optionIni;  // empty: no data folder is given
        std::vector<std::string> args;
        std::string planted;
    };
    const Case cases[] = {
        {"window part", "", {"--dir", "{data}"}, "liblockserver-window.so"},
        {"PostgreSQL support", "[DoorlockOption]\r\nRecordStore=host=/nonexistent dbname=x\r\n",
         {"--init-db", "--dir", "{data}"}, "liblockserver-pg.so"},
        {"encoder host", "[SysOption]\r\nDoorlockPortNo={port}\r\n[DoorlockOption]\r\nEncoderLibrary=x.dll\r\n",
         {"--headless", "--dir", "{data}"}, "libencoderhost.so"},
        {"FIAS link",
         "[SysOption]\r\nDoorlockPortNo={port}\r\n[FiasOption]\r\nPmsHost=127.0.0.1\r\nPmsPort=5010\r\n",
         {"--headless", "--dir", "{data}"}, "liblockserver-fias.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir cwd, data;
        std::filesystem::copy_file(PLANTED_LIBRARY, cwd.Path() / c.planted);
        std::string ini = c.optionIni;
        if (const size_t at = ini.find("{port}"); at != std::string::npos)
            ini.replace(at, 6, std::to_string(FreePort()));
        WriteFileBytes(data.File("Option.ini"), ini);
        std::vector<std::string> args = {"--mount", "--fork", "/bin/sh", "-c", noProc,
                                         cwd.Path().string(), kDeploy + "/lockserver"};
        for (const std::string& arg : c.args) args.push_back(arg == "{data}" ? data.Folder() : arg);
        const ProcessResult r = RunProgram("/usr/bin/unshare", args, "",
                                           {{"LD_LIBRARY_PATH", kDeploy},
                                            {"QT_QPA_PLATFORM", "offscreen"}},
                                           30000);
        EXPECT_EQ(r.err.find("planted"), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.planted + " is not loaded: the folder of the program is unknown"),
                  std::string::npos) << r.err;
    }

    // The default data folder: the per-user one, never the current folder.
    TempDir cwd, home;
    const ProcessResult r = RunProgram(
        "/usr/bin/unshare",
        {"--mount", "--fork", "/bin/sh", "-c", noProc, cwd.Path().string(), kDeploy + "/lockserver",
         "--init-db"},
        "", {{"LD_LIBRARY_PATH", kDeploy}, {"HOME", home.Path().string()}, {"XDG_STATE_HOME", ""}},
        30000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(home.File(".local/state/lockserver/Client.db"))) << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(cwd.Path()));
}

}  // namespace
