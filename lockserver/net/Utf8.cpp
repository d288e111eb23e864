/*
 * Gives empty text for malformed bytes and for an empty request alike.
 */
#include "net/Utf8.h"

#include "platform/Utf8Check.h"

std::string DecodeRequestUtf8(std::string_view bytes)
{
    if (!IsValidUtf8(bytes)) return {};
    return std::string(bytes);
}
