#pragma once
// Reading the inputs of a door-lock request: the operation name, children by position,
// element values, date-times and the copy flag.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/DateTime.h"

// Parses the request into the document and returns its root, the first element. Characters
// that GBK cannot hold become "?" first. Throws std::runtime_error when the text is not
// well-formed XML or holds no element.
pugi::xml_node LoadDoorRequest(pugi::xml_document& document, std::string_view text);

// The text without leading and trailing blanks and control characters (bytes up to 0x20).
std::string TrimBlanksAndControls(std::string_view text);

// The child element at the position (from 0) among the node's child elements only; text,
// comments and processing instructions take no position. An empty handle when there is none.
pugi::xml_node ChildElementAt(const pugi::xml_node& node, std::size_t position);

// The element's own text with escapes resolved, exactly as sent (never trimmed).
std::string ElementText(const pugi::xml_node& element);

// The date and the time of day joined by one blank, read in the front desk's forms.
std::optional<TDateTime> ReadRequestDateTime(const std::string& date, const std::string& time);

// A number is yes when it is not zero; otherwise "True" is yes (any letter case), all else no.
bool ReadCopyFlag(std::string_view text);
