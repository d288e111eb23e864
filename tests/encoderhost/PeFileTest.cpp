// The DLL's architecture comes from its PE header: it picks the host and Wine's loader.

#include <gtest/gtest.h>

#include "PeFile.h"
#include "support/TestSupport.h"
#include "support/WineSupport.h"

namespace {

TEST(PeFileTest, TheHeaderTellsA32BitFromA64BitDllAndRefusesAnythingElse)
{
    TempDir dir;
    WriteFileBytes(dir.File("text.dll"), "not a DLL at all\n");
    WriteFileBytes(dir.File("mz-only.dll"), "MZ");
    struct Case {
        std::string path;
        int bits;
        std::string why;
    };
    for (const Case& c : {Case{WindowsDllFolder(64) + "/QXLOCKSDK.dll", 64, ""},
                          Case{WindowsDllFolder(32) + "/QXLOCKSDK.dll", 32, ""},
                          Case{std::string(DEPLOY_DIR) + "/encoderhost64.exe", 0, "not a DLL"},
                          Case{std::string(DEPLOY_DIR) + "/libqxlocksdk.so", 0, "no PE header"},
                          Case{dir.File("text.dll"), 0, "no PE header"},
                          Case{dir.File("mz-only.dll"), 0, "no PE header"},
                          Case{dir.File("missing.dll"), 0, "cannot be opened: No such file or directory"}}) {
        std::string error;
        EXPECT_EQ(DllBits(c.path, error), c.bits) << c.path;
        if (!c.why.empty()) {
            EXPECT_NE(error.find(c.why), std::string::npos) << c.path << ": " << error;
        }
    }
}

}  // namespace
