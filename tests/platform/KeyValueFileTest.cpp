// Hand-editable state files: what is read from them, what is refused and how it is named, and
// what writing makes.

#include "platform/KeyValueFile.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The keys that the reader accepts in these tests. They are matched exactly, so "name" or "Name "
// is an unknown key.
const std::vector<std::string> kKeys = {"Name", "Card", "Note"};

// Follows links and gives 0 when the path cannot be examined, so a file that was not made fails
// the mode checks.
mode_t ModeOf(const std::string& path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(KeyValueFile, WhatIsWrittenIsReadBackAsItWas)
{
    TempDir dir;
    const std::string path = dir.File("state");
    // A vector, because the lines must come out in the order given here.
    const Pairs pairs = {
        {"Name", "  张三 =x= "},  // spaces, "=" and UTF-8 belong to the value
        {"Card", ""},
        {"Note", "# not a comment"},
    };
    ASSERT_TRUE(WriteKeyValueFile(path, "written by the test", pairs));
    // The comment becomes the first line, with "# " put before it. Nothing is quoted or escaped:
    // "# not a comment" survives because its line begins with "Note=".
    EXPECT_EQ(ReadFileBytes(path), "# written by the test\nName=  张三 =x= \nCard=\nNote=# not a comment\n");

    // Old text in the error must be cleared by a read that succeeds, and likewise when the file is
    // missing.
    std::string error = "left over";
    const std::optional<KeyValues> read = ReadKeyValueFile(path, kKeys, error);
    ASSERT_TRUE(read.has_value()) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(*read, (KeyValues{pairs.begin(), pairs.end()}));
}

// Both a missing file and a refused one give nullopt, so a caller tells them apart by whether the
// error is empty.
TEST(KeyValueFile, AMissingFileIsNothingWithoutAnError)
{
    TempDir dir;
    std::string error = "left over";
    EXPECT_EQ(ReadKeyValueFile(dir.File("missing"), kKeys, error), std::nullopt);
    EXPECT_EQ(error, "");
}

TEST(KeyValueFile, ReadsHandEditedLines)
{
    struct Case {
        const char* name;
        std::string text;
        KeyValues values;
    };
    // The first "=" splits a line, so " a = b \t" stays whole as a value. The CR of a CR LF is
    // dropped, and a line of only spaces, tabs or a CR counts as blank. Keys that are not in the
    // file are simply absent from the result.
    const Case cases[] = {
        {"empty file", "", {}},
        {"no line break at the end", "Name=a", {{"Name", "a"}}},
        {"CR LF line breaks", "Name=a\r\nCard=1\r\n", {{"Name", "a"}, {"Card", "1"}}},
        {"blank and blank-looking lines", "\n \t\n\r\nName=a\n\n", {{"Name", "a"}}},
        {"comments", "# Name=x\n#\nCard=2\n", {{"Card", "2"}}},
        {"value kept as it stands", "Note= a = b \t\n", {{"Note", " a = b \t"}}},
        {"empty value", "Card=\n", {{"Card", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        WriteFileBytes(dir.File("state"), c.text);
        std::string error;
        const std::optional<KeyValues> read = ReadKeyValueFile(dir.File("state"), kKeys, error);
        ASSERT_TRUE(read.has_value()) << error;
        EXPECT_EQ(*read, c.values);
    }
}

// One odd line refuses the whole file; the good lines before it are not given back.
TEST(KeyValueFile, RefusesAFileWithAnOddLineAndSaysWhere)
{
    using namespace std::string_literals;
    struct Case {
        std::string text;
        std::string error;  // after the path
    };
    const Case cases[] = {
        {"Name", " line 1: no \"=\""},
        {"# comment\n\nName=a\nno equals sign\n", " line 4: no \"=\""},
        {"Name=a\nName=b\n", " line 2: \"Name\" given twice"},
        {"Name=a\nName=a\n", " line 2: \"Name\" given twice"},
        {"Colour=red\n", " line 1: unknown key \"Colour\""},
        {"name=a\n", " line 1: unknown key \"name\""},
        {" Name=a\n", " line 1: unknown key \" Name\""},
        {"Name =a\n", " line 1: unknown key \"Name \""},
        {"=a\n", " line 1: unknown key \"\""},
        {" # indented\n", " line 1: no \"=\""},
        {"Name=a\0b\n"s, ": not UTF-8 text"},
        {"Name=\xC3(\n", ": not UTF-8 text"},
        {"Name=\xED\xA0\x80\n", ": not UTF-8 text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        TempDir dir;
        const std::string path = dir.File("state");
        WriteFileBytes(path, c.text);
        std::string error;
        EXPECT_EQ(ReadKeyValueFile(path, kKeys, error), std::nullopt);
        EXPECT_EQ(error, path + c.error);
    }
}

TEST(KeyValueFile, RefusesWhatIsNoRegularFileOrTooLarge)
{
    TempDir dir;
    const std::string path = dir.File("state");
    // "Note=" and the line break take 6 bytes, so the value fills the rest up to exactly the
    // limit, which is still accepted.
    const std::string largest = "Note=" + std::string(kMaxKeyValueFileBytes - 6, 'x') + "\n";
    ASSERT_EQ(largest.size(), kMaxKeyValueFileBytes);
    WriteFileBytes(path, largest);
    std::string error;
    EXPECT_TRUE(ReadKeyValueFile(path, kKeys, error).has_value()) << "a file of the largest size: " << error;

    // The extra byte is only a blank line, which is valid content, so the size alone causes the
    // refusal.
    WriteFileBytes(path, largest + "\n");
    EXPECT_EQ(ReadKeyValueFile(path, kKeys, error), std::nullopt);
    EXPECT_EQ(error, path + ": larger than " + std::to_string(kMaxKeyValueFileBytes) + " bytes");

    // In the same order as the list from SwappedStateFiles, since the loop pairs the two by index.
    // The size check before the loop keeps that index within both. A link is refused as a link,
    // whatever it leads to.
    const std::pair<const char*, const char*> expected[] = {
        {"a link to a file outside", "a symbolic link"},
        {"a FIFO", "not a regular file"},
        {"a link to /dev/zero", "a symbolic link"},
        {"a file of 65 KiB", "larger than 65536 bytes"},
        {"a folder", "not a regular file"},
    };
    const std::vector<SwappedStateFile> swaps = SwappedStateFiles();
    ASSERT_EQ(swaps.size(), std::size(expected));
    for (size_t i = 0; i < swaps.size(); ++i) {
        SCOPED_TRACE(swaps[i].what);
        ASSERT_EQ(swaps[i].what, expected[i].first);
        TempDir here, outside;
        const std::string swapped = here.File("state");
        // The text is a valid line, so a reader that followed the link would succeed and be
        // noticed.
        swaps[i].make(outside, swapped, "Name=outside\n");
        std::optional<KeyValues> read;
        // Reading a FIFO must be refused at once instead of waiting for a writer.
        ASSERT_TRUE(FinishesWithoutWaiting(swapped, [&] { read = ReadKeyValueFile(swapped, kKeys, error); }));
        EXPECT_EQ(read, std::nullopt);
        EXPECT_EQ(error, swapped + ": " + expected[i].second);
    }
}

TEST(KeyValueFile, WritingKeepsAFilesModeAndMakesANewOnePrivate)
{
    TempDir dir;
    // Under 022 a file made with the common 0666 would end at 0644, so the 0600 expected below
    // shows that the writer asks for a private mode itself.
    const mode_t previous = ::umask(022);
    EXPECT_TRUE(WriteKeyValueFile(dir.File("new"), "c", {{"Name", "a"}}));
    WriteFileBytes(dir.File("old"), "Name=old\n");
    ::chmod(dir.File("old").c_str(), 0640);
    // The old mode is kept but the old content is not: the whole file is written anew from the
    // pairs.
    EXPECT_TRUE(WriteKeyValueFile(dir.File("old"), "c", {{"Name", "b"}}));
    ::umask(previous);
    EXPECT_EQ(ModeOf(dir.File("new")), 0600u);
    EXPECT_EQ(ModeOf(dir.File("old")), 0640u);
    EXPECT_EQ(ReadFileBytes(dir.File("old")), "# c\nName=b\n");
}

// A line break in a value would make a second line, or a key of its own.
TEST(KeyValueFile, AValueWithALineBreakIsRefusedAndNothingIsWritten)
{
    // The first value would forge a "Card" line. A CR at the end would be lost on reading, where
    // it would pass as part of a CR LF.
    for (const char* value : {"a\nCard=forged", "a\r", "\n"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(value)));
        TempDir dir;
        WriteFileBytes(dir.File("old"), "Name=old\n");
        // The good pair comes first, so this also shows that no part of the file is written before
        // the bad value is found.
        EXPECT_FALSE(WriteKeyValueFile(dir.File("old"), "c", {{"Name", "fine"}, {"Note", value}}));
        EXPECT_EQ(ReadFileBytes(dir.File("old")), "Name=old\n");
        EXPECT_FALSE(WriteKeyValueFile(dir.File("new"), "c", {{"Note", value}}));
        EXPECT_FALSE(fs::exists(dir.File("new")));
    }
}

// What stands at the name is replaced, never written through: a link to a file elsewhere does
// not let the writer change that file.
TEST(KeyValueFile, WritingReplacesALinkInsteadOfWritingThroughIt)
{
    TempDir dir, outside;
    WriteFileBytes(outside.File("secret"), "secret\n");
    fs::create_symlink(outside.File("secret"), dir.File("state"));
    EXPECT_TRUE(WriteKeyValueFile(dir.File("state"), "c", {{"Name", "a"}}));
    EXPECT_FALSE(fs::is_symlink(dir.File("state")));
    // The name now holds a regular file of its own, with the mode of a new file rather than that
    // of the link's target.
    EXPECT_EQ(ReadFileBytes(dir.File("state")), "# c\nName=a\n");
    EXPECT_EQ(ReadFileBytes(outside.File("secret")), "secret\n");
    EXPECT_EQ(ModeOf(dir.File("state")), 0600u);
}

// Failure comes back as false, not as an exception. A missing parent folder is not made, and a
// folder at the name stays a folder.
TEST(KeyValueFile, AFileThatCannotBeWrittenIsReported)
{
    TempDir dir;
    EXPECT_FALSE(WriteKeyValueFile(dir.File("missing/state"), "c", {{"Name", "a"}}));
    fs::create_directory(dir.File("folder"));
    EXPECT_FALSE(WriteKeyValueFile(dir.File("folder"), "c", {{"Name", "a"}}));
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
}

}  // namespace
