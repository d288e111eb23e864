#include "doorlockservice/DoorRequestUnit.h"

#include <cctype>
#include <stdexcept>

#include "platform/GbkCodec.h"

namespace {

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

pugi::xml_node LoadDoorRequest(pugi::xml_document& document, std::string_view text)
{
    // A byte-order mark may open an XML document; GBK has no such character. Characters
    // beyond the Basic Multilingual Plane are kept: rarer Chinese characters are real names,
    // and the records and answers carry them; only the GBK log shows them as "?".
    text = WithoutByteOrderMark(text);
    return LoadRequestXml(document, ReplaceNonGbkInBmp(text));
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
