/*
 * Logs the request, copies the guest out while the device lock is held, then builds and logs the
 * reply after releasing it, so other device users wait less.
 */
#include "police/PoliceMessageHandlerUnit.h"

#include <optional>

#include "police/BasePoliceUnit.h"
#include "service/LogFileUnit.h"

std::string TPoliceMessageHandler::HandleRequest(const std::string& text)
{
    log_.WriteRequest(text);

    std::optional<TPoliceGuest> guest;
    police_.Use([&guest](TBasePolice& police) { guest = police.GetGuest(); });
    const std::string response =
        guest ? "<PoliceResponse>" + BuildGuestXml(*guest) + "</PoliceResponse>"
              : std::string("<PoliceResponse></PoliceResponse>");
    log_.WriteBlock("返回结果: ", response);
    return response;
}
