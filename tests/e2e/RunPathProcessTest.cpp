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

}  // namespace
