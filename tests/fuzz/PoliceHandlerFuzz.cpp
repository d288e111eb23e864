// The police handler with a guest whose fields come from the input (split at 0x01 bytes):
// the answer is the guest's XML, or nothing when GenderID is no number.

#include <exception>

#include "fuzz/FuzzSupport.h"
#include "police/BasePoliceUnit.h"
#include "police/PoliceMessageHandlerUnit.h"

namespace {
class FuzzedPolice : public TBasePolice {
public:
    std::optional<TPoliceGuest> GetGuest() override { return Guest; }
    std::optional<TPoliceGuest> Guest;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TLogFile log("/dev/null");
    static FuzzedPolice device;
    static TLockedDevice<TBasePolice> police(&device);
    static const TcpListener::Serve serve = Answering([](const std::string& request) -> std::optional<std::string> {
        return TPoliceMessageHandler(log, police).HandleRequest(request);
    });

    std::string fields[10];
    std::string_view text = AsText(data, size);
    for (std::string& field : fields) {
        size_t cut = text.find('\x01');
        field = std::string(text.substr(0, cut));
        text = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
    }
    TPoliceGuest guest{fields[0], fields[1], fields[2], fields[3], fields[4],
                       fields[5], fields[6], fields[7], fields[8], fields[9]};
    device.Guest = guest;
    if (size > 0 && data[0] == '!') device.Guest.reset();

    MemoryConnection connection;
    try {
        serve(connection, std::string(text));
    } catch (const std::invalid_argument&) {
        if (connection.Writes != 0) std::abort();
    }
    CheckAnswer(connection);
    return 0;
}
