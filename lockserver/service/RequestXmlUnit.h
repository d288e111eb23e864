#pragma once
// Reading the XML requests of every interface: the root element, the operation name and the
// children by position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

// The text without a leading UTF-8 byte-order mark.
std::string_view WithoutByteOrderMark(std::string_view text);

// Parses the request into the document and returns its root, the first element. Throws
// std::runtime_error when the text is not well-formed XML or holds no element.
pugi::xml_node LoadRequestXml(pugi::xml_document& document, std::string_view text);

// The text without leading and trailing blanks and control characters (bytes up to 0x20).
std::string TrimBlanksAndControls(std::string_view text);

// The child element at the position (from 0) among the node's child elements only; text,
// comments and processing instructions take no position. An empty handle when there is none.
pugi::xml_node ChildElementAt(const pugi::xml_node& node, std::size_t position);

// The element's own text with escapes resolved, exactly as sent (never trimmed).
std::string ElementText(const pugi::xml_node& element);

// The text of the child element at the position, which the request must have. Throws
// std::runtime_error("<what>: element <position> missing") when there is none.
std::string RequiredElementText(const pugi::xml_node& root, std::size_t position, const std::string& what);

// "<name>value</name>", the value as it stands: answers carry their values unescaped.
std::string XmlElement(const char* name, const std::string& value);

// The text as a decimal integer in the 32-bit range: optional sign and digits, with blanks
// and control characters around them allowed. Nothing for anything else.
std::optional<int32_t> ReadDecimalInteger(std::string_view text);

