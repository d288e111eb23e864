// Where lockdemo looks for the encoder library and the encoder host library: only in folders
// that belong to the program, never through the loader's search.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "EncoderLibrary.h"
#include "lockdemo/LockdemoTestSupport.h"

namespace {

// Makes `folder` the current folder while alive.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(previous_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path previous_;
};

TEST(EncoderLibraryCandidates, BesideTheExecutableThenInThePrivateFolder)
{
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    struct Case {
        std::vector<std::string> candidates;
        std::string fileName;
    };
    const Case cases[] = {
        {EncoderLibrary::DefaultCandidates(), EncoderLibrary::kFileName},
        {EncoderLibrary::HostCandidates(), EncoderLibrary::kHostFileName},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.candidates.size(), 2u) << c.fileName;
        EXPECT_EQ(c.candidates[0], (exe / c.fileName).string());
        const std::filesystem::path installed(c.candidates[1]);
        EXPECT_TRUE(installed.is_absolute()) << installed;
        EXPECT_EQ(installed.filename(), c.fileName);
        EXPECT_EQ(installed.parent_path().filename(), "lockserver") << installed;
        EXPECT_EQ(installed.string().rfind(exe.parent_path().string() + "/", 0), 0u) << installed;
    }
}

TEST(EncoderLibraryCandidates, ALibraryInTheCurrentFolderIsNotLoaded)
{
    // The test program has no encoder library beside it and no private folder.
    TempDir dir;
    std::filesystem::copy_file(kLibrary, dir.Path() / EncoderLibrary::kFileName);
    CurrentFolder cwd(dir.Path());
    EncoderLibrary library(EncoderLibrary::DefaultCandidates());
    std::string error;
    EXPECT_EQ(library.Function<void*>("SDK_QXOpenCom", error), nullptr);
    EXPECT_NE(error.find(EncoderLibrary::kFileName), std::string::npos) << error;
}

}  // namespace
