#include "doorlockservice/DoorRequestUnit.h"

#include <cctype>
#include <stdexcept>

#include "platform/GbkCodec.h"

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

bool IsXmlWhiteSpace(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

pugi::xml_node LoadDoorRequest(pugi::xml_document& document, std::string_view text)
{
    // A byte-order mark may open an XML document; GBK has no such character.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    std::string request = ReplaceNonGbk(text);

    // White-space text is kept so that a value of blanks stays as sent. Fragment parsing keeps
    // text outside the root visible, so that such a document can be refused.
    pugi::xml_parse_result parsed = document.load_buffer(
        request.data(), request.size(),
        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed) throw std::runtime_error(std::string("unreadable request: ") + parsed.description());
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling())
        if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
            !IsXmlWhiteSpace(node.value()))
            throw std::runtime_error("unreadable request: text outside the root element");
    pugi::xml_node root = document.document_element();
    if (!root) throw std::runtime_error("unreadable request: no root element");
    return root;
}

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
