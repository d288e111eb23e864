// The member-card handler on any request text, with a reader that hands back fixed values.

#include <exception>

#include "fuzz/FuzzSupport.h"
#include "member/BaseMemberUnit.h"
#include "member/MemberMessageHandlerUnit.h"

namespace {
// Feeds the input as one request text through the member-card handler, over a reader whose calls
// succeed with constants, and aborts if the answer is badly framed. Log, device, lock and serve
// function are static, so one set serves every input, while the connection is new each time.
class FixedMember : public TBaseMember {
public:
    bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                   int32_t) override
    {
        return true;
    }
    bool ReadCard(bool, std::string& CardNo, int32_t, std::string& Score, std::string& GuestName,
                  std::string& ExpireDate, std::string& Password) override
    {
        CardNo = "M1";
        Score = "9";
        GuestName = "名";
        ExpireDate = "2030-01-01";
        Password = "pw";
        return true;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static TLogFile log("/dev/null");
    static FixedMember device;
    static TLockedDevice<TBaseMember> member(&device);
    static const TcpListener::Serve serve = Answering([](const std::string& text) {
        return TMemberMessageHandler(log, member).HandleRequest(text);
    });

    MemoryConnection connection;
    try {
        serve(connection, std::string(AsText(data, size)));
    } catch (const std::exception&) {
        // An exception may get here only if nothing was written yet; CheckAnswer below then
        // passes, as it accepts zero writes.
        if (connection.Writes != 0) std::abort();
    }
    CheckAnswer(connection);
    return 0;
}
