/*
 * Turns request text into a pugixml tree and picks values out of it by position, not by element
 * name. LoadRequestXml comes first: it fills the caller's document, and the node it returns is
 * only a handle into that document, so the document must outlive it. RequiredElementText then
 * finds a child element with ChildElementAt and joins its text with ElementText. Values keep their
 * blanks on this path; ReadDecimalInteger trims for itself.
 */
#include "service/RequestXmlUnit.h"

#include <charconv>
#include <stdexcept>
#include <string>

namespace {

// Without the cast, bytes from 0x80 up are negative where char is signed, and UTF-8 text would be
// trimmed as if it were control characters.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool IsXmlWhiteSpace(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

std::string_view WithoutByteOrderMark(std::string_view text)
{
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // substr stops at the end of the text, so a text shorter than three bytes simply compares
    // unequal.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    return text;
}

pugi::xml_node LoadRequestXml(pugi::xml_document& document, std::string_view text)
{
    text = WithoutByteOrderMark(text);
    // White-space text is kept so that a value of blanks stays as sent. Fragment parsing keeps
    // text outside the root visible, so that such a document can be refused.
    pugi::xml_parse_result parsed = document.load_buffer(
        text.data(), text.size(),
        pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_fragment, pugi::encoding_utf8);
    if (!parsed) throw std::runtime_error(std::string("unreadable request: ") + parsed.description());
    // A line break between the declaration and the root can appear here as a text node, so only
    // text with other characters is refused.
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling())
        if ((node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) &&
            !IsXmlWhiteSpace(node.value()))
            throw std::runtime_error("unreadable request: text outside the root element");
    pugi::xml_node root = document.document_element();
    // Fragment parsing accepts a document without any element, so that case has to be caught here.
    if (!root) throw std::runtime_error("unreadable request: no root element");
    return root;
}

std::string TrimBlanksAndControls(std::string_view text)
{
    size_t begin = 0;
    // end is exclusive. For " 7\r\n" begin stops at 1 and end at 2, which leaves "7"; for blanks
    // alone the two meet and the result is empty.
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

std::optional<int32_t> ReadDecimalInteger(std::string_view text)
{
    std::string trimmed = TrimBlanksAndControls(text);
    std::string_view digits = trimmed;
    // from_chars takes a minus sign but no plus.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
        // Without this check "+-5" would reach from_chars as "-5" and be read as -5.
        if (!digits.empty() && digits.front() == '-') return std::nullopt;
    }
    int32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it can't use without an error, so "12a" is refused
    // only by the end check. Empty text and values such as 2147483648 set error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string RequiredElementText(const pugi::xml_node& root, std::size_t position, const std::string& what)
{
    const pugi::xml_node element = ChildElementAt(root, position);
    if (!element) throw std::runtime_error(what + ": element " + std::to_string(position) + " missing");
    return ElementText(element);
}

std::string XmlElement(const char* name, const std::string& value)
{
    return std::string("<") + name + ">" + value + "</" + name + ">";
}
