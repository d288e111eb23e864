// Date-time texts: whatever is accepted is a real date and time, written back in the stored
// form and read again to the same value.

#include "fuzz/FuzzSupport.h"
#include "platform/DateTime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text = AsText(data, size);
    for (auto parse : {&TDateTime::Parse, &TDateTime::ParseStored}) {
        std::optional<TDateTime> value = parse(text);
        if (!value) continue;
        std::optional<TDateTime> again = TDateTime::ParseStored(value->ToString());
        if (!again || *again != *value) std::abort();
        value->AddMinutes(-2147483648LL).ToString();
    }
    return 0;
}
