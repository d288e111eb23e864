// The troubleshooting table of docs/operating.md against the texts the program can log: each
// log text in it (in backticks, "…" where a part varies) is in the program's code, and every
// failure text of the encoder library and of a request left unanswered is in the table.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "DocSupport.h"
#include "doorlock/QXLOCKSDK.h"

namespace {

// The string literals of a C++ source, escapes read; comments left out.
void CollectLiterals(const std::string& code, std::vector<std::string>& literals)
{
    size_t i = 0;
    while (i < code.size()) {
        if (code.compare(i, 2, "//") == 0) {
            i = code.find('\n', i);
            if (i == std::string::npos) return;
        } else if (code.compare(i, 2, "/*") == 0) {
            i = code.find("*/", i);
            if (i == std::string::npos) return;
            i += 2;
        } else if (code[i] == '\'' && i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]))) {
            ++i;  // a digit separator: 60'000
        } else if (code[i] == '\'') {  // a character literal, '"' among them
            i = code.find('\'', i + (code[i + 1] == '\\' ? 3 : 2)) + 1;
        } else if (code[i] == '"') {
            std::string literal;
            for (++i; i < code.size() && code[i] != '"'; ++i) {
                if (code[i] == '\\' && i + 1 < code.size()) {
                    const char c = code[++i];
                    literal += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
                } else {
                    literal += code[i];
                }
            }
            literals.push_back(literal);
            ++i;
        } else {
            ++i;
        }
    }
}

std::vector<std::string> ProgramLiterals()
{
    std::vector<std::string> literals;
    for (const char* folder : {"lockserver", "encoderhost"})
        for (const auto& entry :
             std::filesystem::recursive_directory_iterator(std::string(SOURCE_DIR) + "/" + folder)) {
            const std::string ext = entry.path().extension().string();
            if (ext == ".cpp" || ext == ".h") CollectLiterals(ReadFileBytes(entry.path().string()), literals);
        }
    return literals;
}

bool InSomeLiteral(const std::string& piece, const std::vector<std::string>& literals)
{
    for (const std::string& literal : literals)
        if (literal.find(piece) != std::string::npos) return true;
    return false;
}

// The log texts of the table's second column, each as it is written there.
std::vector<std::string> TableLogTexts()
{
    std::vector<std::string> texts;
    for (const SectionRows& row : TableRows(DocText("docs/operating.md"))) {
        if (row.heading != "Troubleshooting") continue;
        EXPECT_EQ(row.cells.size(), 3u) << "docs/operating.md:" << row.line;
        if (row.cells.size() < 2) continue;
        for (const std::string& span : CodeSpans(row.cells[1])) texts.push_back(span);
    }
    return texts;
}

std::vector<std::string> Pieces(const std::string& text)
{
    std::vector<std::string> pieces;
    const std::string any = "…";
    size_t at = 0;
    for (size_t next; (next = text.find(any, at)) != std::string::npos; at = next + any.size())
        pieces.push_back(text.substr(at, next - at));
    pieces.push_back(text.substr(at));
    return pieces;
}

TEST(Troubleshooting, EveryLogTextOfTheTableIsOneTheProgramWrites)
{
    const std::vector<std::string> literals = ProgramLiterals();
    ASSERT_GT(literals.size(), 500u);
    const std::vector<std::string> texts = TableLogTexts();
    ASSERT_GT(texts.size(), 30u);
    for (const std::string& text : texts) {
        for (const std::string& piece : Pieces(text)) {
            if (piece.empty()) continue;
            EXPECT_TRUE(InSomeLiteral(piece, literals)) << "`" << text << "`: \"" << piece << "\"";
        }
    }
}

// Whatever the encoder's library answers, and every reason a request goes unanswered, has its
// row: these are what a desk meets first.
TEST(Troubleshooting, TheTableCoversTheEncodersFailuresAndTheUnansweredRequests)
{
    std::vector<std::string> expected;
    for (int32_t code = 20; code <= 39; ++code) expected.push_back(TQXLOCKSDK::ResultText(code));
    for (const char* text :
         {"未应答: 请求不是有效的UTF-8文本", "未应答: 请求不是可读的XML(", "未应答: 未知的请求类型\"",
          "未应答: IssueCard的子元素少于11个", "未应答: IssueCard的入住日期时间无法识别: ",
          "未应答: IssueCard的离店日期时间无法识别: ", "卡机库拒绝了酒店标示HotelId=\"", "等待卡机超过",
          "客户端已断开,未执行", "服务停止,未执行", "发卡记录未保存: ", "Refused a connection from ",
          "卡机库调用超时: ", "发卡失败房号过长", "打开串口失败"})
        expected.push_back(text);
    const std::vector<std::string> literals = ProgramLiterals();
    const std::vector<std::string> texts = TableLogTexts();
    for (const std::string& wanted : expected) {
        // The list itself must not drift from the program.
        EXPECT_TRUE(InSomeLiteral(wanted, literals)) << wanted;
        bool found = false;
        for (const std::string& text : texts) found = found || text.find(wanted) != std::string::npos;
        EXPECT_TRUE(found) << "no row for \"" << wanted << "\"";
    }
}

}  // namespace
