/*
 * Checks that TCodePage converts between UTF-8 and a named code page in both directions, replaces
 * bad characters, refuses unsuitable names and serves two threads. The conversion tests walk a
 * table, open a page per row through OpenOrFail and compare exact bytes. The refusal test calls
 * Open directly, because there a null page is the expected result.
 */
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/CodePage.h"

namespace {

// EXPECT_NE records the failure with Open's error text but does not stop the test, and the null
// page is still returned, so each caller asserts again before using it.
std::unique_ptr<TCodePage> OpenOrFail(const std::string& name)
{
    std::string error;
    std::unique_ptr<TCodePage> page = TCodePage::Open(name, error);
    EXPECT_NE(page, nullptr) << name << ": " << error;
    return page;
}

TEST(CodePage, NamesRoundTripThroughTheirWireBytes)
{
    struct Case { std::string name; std::string utf8; std::string wire; };
    const Case cases[] = {
        {"GBK", "张三", "\xD5\xC5\xC8\xFD"},
        {"CP1252", "Müller", "M\xFCller"},
        {"cp850", "Müller", "M\x81ller"},
        {"UTF-8", "Müller 张三", "Müller 张三"},
        {"GBK", "KA|WS9|ASOK|", "KA|WS9|ASOK|"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<TCodePage> page = OpenOrFail(c.name);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->Name(), c.name);
        EXPECT_EQ(page->FromUtf8(c.utf8), c.wire) << c.name;
        EXPECT_EQ(page->ToUtf8(c.wire), c.utf8) << c.name;
    }
}

TEST(CodePage, EachBadCharacterBecomesOneQuestionMark)
{
    struct Case { std::string name; bool toUtf8; std::string in; std::string out; };
    // Literals such as "\xC3" "A" are split because a hex escape swallows every hex digit after
    // it, and A is one.
    const Case cases[] = {
        {"GBK", true, "a\xA1\x40z", "a?z"},        // a two-byte pair GBK leaves unassigned
        {"GBK", true, "a\x81\r\nb", "a?\r\nb"},    // a lead byte keeps the line break after it
        {"GBK", true, "k\x81 v", "k? v"},
        {"GBK", true, "end\xCA", "end?"},
        {"GBK", true, "\xFF\xD5\xC5", "?张"},
        {"CP1252", true, "\x81\xE9", "?é"},       // a single-byte page: the next byte stays
        {"UTF-8", true, "\xC3" "A", "?A"},
        {"UTF-8", true, "\xF0\x9F\x98x", "?x"},
        {"CP1252", false, "张三 Müller", "?? M\xFCller"},
        {"GBK", false, "a\xF0\x9F\x98\x80" "b", "a?b"},
        {"GBK", false, "\xFF" "a\xC3\x28", "?a?("},  // malformed UTF-8
    };
    for (const Case& c : cases) {
        std::unique_ptr<TCodePage> page = OpenOrFail(c.name);
        ASSERT_NE(page, nullptr);
        // One mark stands for a bad sequence, not for each of its bytes: \xF0\x9F\x98 is a cut-off
        // four-byte character and gives a single ?, while the x after it survives.
        EXPECT_EQ(c.toUtf8 ? page->ToUtf8(c.in) : page->FromUtf8(c.in), c.out)
            << c.name << " " << c.in;
    }
}

TEST(CodePage, RefusesWhatIsNoCodePageOrCannotCarryRecords)
{
    struct Case { std::string name; std::string why; };
    const Case cases[] = {
        {"NO-SUCH-PAGE", "iconv does not know the code page \"NO-SUCH-PAGE\""},
        {"", "\"\" is not a code page name"},                 // would be the locale's
        {"GBK//IGNORE", "\"GBK//IGNORE\" is not a code page name"},
        {"UTF-16", "ASCII"},
        {"UCS-4", "ASCII"},
        {"UTF-7", "ASCII"},                                    // "+" is written "+-"
        {"ISO-2022-JP", "control bytes"},                      // ESC before a kanji
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(TCodePage::Open(c.name, error), nullptr) << c.name;
        // A row may hold just a fragment of the message, hence the search; Open must fill error as
        // well as return null.
        EXPECT_NE(error.find(c.why), std::string::npos) << c.name << ": " << error;
    }
}

TEST(CodePage, ServesTwoThreadsAtOnce)
{
    std::unique_ptr<TCodePage> page = OpenOrFail("GBK");
    ASSERT_NE(page, nullptr);
    // Different texts in the two threads, so that one conversion running into the other's
    // converter state shows in its result; the bad byte makes each reset its converter.
    auto work = [&](const std::string& word, int& wrong) {
        std::string utf8;
        for (int i = 0; i < 1000; ++i) utf8 += word;
        // The appended 0x81 cannot pair with the carriage return, so decoding must give the text
        // plus ?\r.
        const std::string wire = page->FromUtf8(utf8) + "\x81\r";
        for (int i = 0; i < 1000; ++i)
            if (page->ToUtf8(wire) != utf8 + "?\r" || page->FromUtf8(utf8) + "\x81\r" != wire)
                ++wrong;
    };
    int wrong1 = 0;
    int wrong2 = 0;
    // std::thread copies its arguments, so std::ref is needed to reach the counters; each thread
    // has its own, read only after join.
    std::thread t1(work, "门锁", std::ref(wrong1));
    std::thread t2(work, "张三", std::ref(wrong2));
    t1.join();
    t2.join();
    EXPECT_EQ(wrong1, 0);
    EXPECT_EQ(wrong2, 0);
}

}  // namespace
