#include "doorlockservice/DoorRequestUnit.h"

#include <cctype>

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads an integer or decimal number with optional sign; sets nonZero. False when the text
// is no such number.
bool ReadDecimal(std::string_view s, bool& nonZero)
{
    size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) ++pos;
    size_t digits = 0;
    nonZero = false;
    bool point = false;
    for (; pos < s.size(); ++pos) {
        if (IsDigit(s[pos])) {
            ++digits;
            if (s[pos] != '0') nonZero = true;
        } else if (s[pos] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits > 0;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

std::string TrimBlanksAndControls(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsBlankOrControl(text[begin])) ++begin;
    while (end > begin && IsBlankOrControl(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

pugi::xml_node ChildElementAt(const pugi::xml_node& node, std::size_t position)
{
    std::size_t index = 0;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element) continue;
        if (index == position) return child;
        ++index;
    }
    return {};
}

std::string ElementText(const pugi::xml_node& element)
{
    // All text pieces directly inside the element, so a comment or CDATA section in the
    // middle of a value does not cut it short.
    std::string value;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            value += child.value();
    return value;
}

std::optional<TDateTime> ReadRequestDateTime(const std::string& date, const std::string& time)
{
    return TDateTime::Parse(date + " " + time);
}

bool ReadCopyFlag(std::string_view text)
{
    bool nonZero = false;
    if (ReadDecimal(TrimBlanksAndControls(text), nonZero)) return nonZero;
    return EqualsIgnoringCase(text, "True");
}
