// The program's own modules come from the program's folder or its installation, never from
// the current folder: not even when the program's folder cannot be told.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/PrivateModuleUnit.h"
#include "support/TestSupport.h"

namespace {

constexpr const char* kModule = "liblockserver-pg.so";

// Works in another folder for the life of the object.
class CurrentFolder {
public:
    explicit CurrentFolder(const std::filesystem::path& folder)
        : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(saved_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

private:
    std::filesystem::path saved_;
};

TEST(PrivateModule, LoadsFromTheProgramFolder)
{
    TempDir program;
    std::filesystem::copy_file(LOADABLE_LIBRARY, program.Path() / kModule);
    std::string error = "left from before";
    void* handle = OpenPrivateModuleFrom(program.Folder(), kModule, error);
    ASSERT_NE(handle, nullptr) << error;
    EXPECT_NE(dlsym(handle, "LoadableLibraryMark"), nullptr);
    EXPECT_EQ(error, "");
    dlclose(handle);
}

// A module planted in the current folder under the module's name stays unloaded when the
// program's folder is unknown or not absolute; the error says why.
TEST(PrivateModule, UnknownProgramFolderLoadsNothing)
{
    TempDir cwd;
    std::filesystem::copy_file(LOADABLE_LIBRARY, cwd.Path() / kModule);
    CurrentFolder inside(cwd.Path());
    for (const std::string folder : {"", "./", ".", "deploy/"}) {
        std::string error;
        void* handle = OpenPrivateModuleFrom(folder, kModule, error);
        EXPECT_EQ(handle, nullptr) << "'" << folder << "'";
        if (handle) dlclose(handle);
        EXPECT_NE(error.find("folder of the program is unknown"), std::string::npos) << error;
        EXPECT_NE(error.find(kModule), std::string::npos) << error;
    }
}

}  // namespace
