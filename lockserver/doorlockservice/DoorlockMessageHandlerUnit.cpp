#include "doorlockservice/DoorlockMessageHandlerUnit.h"

#include <mutex>
#include <stdexcept>
#include <system_error>

#include <pugixml.hpp>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/DoorRequestUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "net/RequestConnection.h"
#include "service/LogFileUnit.h"
#include "service/ServerContext.h"
#include "service/SysOptionUnit.h"

namespace {

constexpr std::size_t kIssueCardChildren = 11;
constexpr int32_t kGuestCardType = 1;

std::string RequiredText(const pugi::xml_node& root, std::size_t position)
{
    pugi::xml_node element = ChildElementAt(root, position);
    if (!element)
        throw std::runtime_error("IssueCard: element " + std::to_string(position) + " missing");
    return ElementText(element);
}

TDateTime RequiredDateTime(const pugi::xml_node& root, std::size_t datePosition)
{
    std::string date = RequiredText(root, datePosition);
    std::string time = RequiredText(root, datePosition + 1);
    std::optional<TDateTime> value = ReadRequestDateTime(date, time);
    if (!value) throw std::runtime_error("IssueCard: not a date-time: " + date + " " + time);
    return *value;
}

}  // namespace

std::string BuildDoorResponse(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" +
           response.ResultCode + "</ResultCode><ResultMessage>" + response.ResultMessage +
           "</ResultMessage><CardNo>" + std::to_string(response.CardNo) +
           "</CardNo></DoorResponse>";
}

void TDoorlockMessageHandler::HandleRequest(RequestConnection& connection, const std::string& text)
{
    TLogFile& log = *context_.Log;
    log.WriteLog("收到消息: \r\n" + text);

    pugi::xml_document document;
    TResponse response;
    pugi::xml_node root = LoadDoorRequest(document, text);

    std::string type = TrimBlanksAndControls(root.attribute("type").value());
    log.WriteLog("执行操作->");

    if (type == "IssueCard") {
        int64_t cardNo = 0;
        bool ok = DoIssueCard(root, cardNo);
        response.ResultCode = ok ? "200" : "500";
        response.ResultMessage = ok ? "发卡成功" : "发卡失败";
        response.CardNo = cardNo;
        log.WriteLog("房间(" + ElementText(ChildElementAt(root, 4)) + (ok ? ")发卡成功" : ")发卡失败"));
        SendResponse(connection, response);
    } else if (type == "ReadCard") {
        int64_t cardNo = 0;
        if (DoReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = cardNo;
            log.WriteLog("读卡成功，卡号为：" + std::to_string(cardNo));
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            log.WriteLog("读卡失败");
        }
        SendResponse(connection, response);
    } else if (type == "EraseCard") {
        if (DoEraseCard()) {
            response.ResultCode = "200";
            response.ResultMessage = "注销卡成功 ";
            log.WriteLog("注销卡成功");
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "注销卡失败 ";
            log.WriteLog("注销卡失败");
        }
        SendResponse(connection, response);
    }

    log.WriteLog("完成一次操作");
}

bool TDoorlockMessageHandler::DoIssueCard(const pugi::xml_node& root, int64_t& cardNo)
{
    // Every input is read and checked before anything is stored or sent to the device.
    if (!ChildElementAt(root, kIssueCardChildren - 1))
        throw std::runtime_error("IssueCard: fewer than 11 elements");
    const std::string registerId = RequiredText(root, 1);
    const std::string buildingNo = RequiredText(root, 2);
    const std::string floorNo = RequiredText(root, 3);
    const std::string roomNo = RequiredText(root, 4);
    const std::string guestName = RequiredText(root, 5);

    const TSysOption& option = *context_.SysOption;
    const TDateTime start = RequiredDateTime(root, 6).AddMinutes(-int64_t{option.DelayMinutes});
    const TDateTime end = RequiredDateTime(root, 8).AddMinutes(option.DelayMinutes2);
    const bool copy = ReadCopyFlag(RequiredText(root, 10));
    const std::string roomKey = buildingNo + floorNo + roomNo;

    TDoorlockRecordManager& store = *context_.RecordStore;
    // One card operation at a time through the encoder and the store, so a copy never sees
    // a half-finished issue for its room.
    std::lock_guard station(context_.StationLock);

    TDateTime lockStart = start;
    if (option.UseNativeDoorlockDb) {
        if (copy) {
            lockStart = store.GetLastCheckInTime(roomKey);
            if (lockStart.IsZero()) {
                lockStart = TDateTime::Now().AddMinutes(-int64_t{option.DelayMinutes});
                store.InsertRoom(roomKey, lockStart);
            }
        } else {
            lockStart = TDateTime::Now().AddMinutes(-int64_t{option.DelayMinutes});
        }
    }

    bool ok = false;
    if (TBaseDoorlock* device = context_.CurrentDoorlock.load())
        ok = device->IssueCard(registerId, buildingNo, floorNo, roomNo, guestName, lockStart,
                               lockStart, end, end, copy, cardNo);

    if (ok && option.UseNativeDoorlockDb && !copy) store.UpdateLastCheckInTime(roomKey, lockStart);

    if (option.SaveDoorlockRecord)
        store.AddIssueCardRecord(registerId, std::to_string(cardNo), roomKey, kGuestCardType,
                                 lockStart, start, end, copy, guestName, TDateTime::Now());
    return ok;
}

bool TDoorlockMessageHandler::DoReadCard(int64_t& cardNo)
{
    std::lock_guard station(context_.StationLock);
    TBaseDoorlock* device = context_.CurrentDoorlock.load();
    return device && device->ReadCard(cardNo);
}

bool TDoorlockMessageHandler::DoEraseCard()
{
    std::lock_guard station(context_.StationLock);
    TBaseDoorlock* device = context_.CurrentDoorlock.load();
    return device && device->EraseCard();
}

void TDoorlockMessageHandler::SendResponse(RequestConnection& connection, const TResponse& response)
{
    std::string bytes = BuildDoorResponse(response);
    bytes.push_back('\0');
    try {
        connection.Write(bytes);
    } catch (const std::exception&) {
        // The front desk has gone; there is nobody left to tell.
    }
}
