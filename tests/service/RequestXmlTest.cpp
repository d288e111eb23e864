#include "service/RequestXmlUnit.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(RequestXml, DecimalIntegers)
{
    struct Case { const char* text; std::optional<int32_t> value; };
    const Case cases[] = {{"11", 11},       {" -1\t", -1},   {"+7", 7},
                          {"2147483647", 2147483647},        {"-2147483648", INT32_MIN},
                          {"2147483648", std::nullopt},      {"", std::nullopt},
                          {"+-5", std::nullopt}, {"-", std::nullopt}, {"1 1", std::nullopt},
                          {"0x10", std::nullopt}, {"1.0", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(ReadDecimalInteger(c.text), c.value) << c.text;
}

// A request's required children are read by position; a missing one names the request kind
// and the position, which is what the log shows.
TEST(RequestXml, RequiredChildrenAndAnswerElements)
{
    pugi::xml_document document;
    const pugi::xml_node root = LoadRequestXml(document, "<Request><A> a&amp;b </A><!-- x --><B/></Request>");
    EXPECT_EQ(RequiredElementText(root, 0, "IssueCard"), " a&b ");
    EXPECT_EQ(RequiredElementText(root, 1, "IssueCard"), "");
    try {
        RequiredElementText(root, 2, "IssueCard");
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "IssueCard: element 2 missing");
    }
    EXPECT_EQ(XmlElement("CardNo", "12<3"), "<CardNo>12<3</CardNo>");  // values go out as they are
}

}  // namespace
