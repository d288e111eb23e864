#include "police/PoliceMessageHandlerUnit.h"

#include <mutex>
#include <optional>

#include "net/RequestConnection.h"
#include "police/BasePoliceUnit.h"
#include "service/AnswerUnit.h"
#include "service/LogFileUnit.h"
#include "service/RequestXmlUnit.h"
#include "service/ServerContext.h"

void TPoliceMessageHandler::HandleRequest(RequestConnection& connection, const std::string& text)
{
    TLogFile& log = *context_.Log;
    log.WriteRequest(text);

    std::optional<TPoliceGuest> guest;
    {
        std::lock_guard device(context_.PoliceLock);
        if (TBasePolice* police = context_.CurrentPolice.load()) guest = police->GetGuest();
    }
    const std::string response =
        guest ? "<PoliceResponse>" + BuildGuestXml(*guest) + "</PoliceResponse>"
              : std::string("<PoliceResponse></PoliceResponse>");
    log.WriteBlock("返回结果: ", response);
    SendAnswer(connection, response);
}
