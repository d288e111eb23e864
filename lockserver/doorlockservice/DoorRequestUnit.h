#pragma once
// Reading the inputs of a door-lock request: the operation name, children by position,
// element values, date-times and the copy flag.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "platform/DateTime.h"
#include "service/RequestXmlUnit.h"

// Parses the request into the document and returns its root, the first element. Characters
// that GBK cannot hold become "?" first. Throws std::runtime_error when the text is not
// well-formed XML or holds no element.
pugi::xml_node LoadDoorRequest(pugi::xml_document& document, std::string_view text);

// The date and the time of day joined by one blank, read in the front desk's forms.
std::optional<TDateTime> ReadRequestDateTime(const std::string& date, const std::string& time);

// A number is yes when it is not zero; otherwise "True" is yes (any letter case), all else no.
bool ReadCopyFlag(std::string_view text);
