#include "doorlockservice/DoorlockMessageHandlerUnit.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <pugixml.hpp>

#include "doorlock/BaseDoorlockUnit.h"
#include "doorlockservice/DoorRequestUnit.h"
#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "net/RequestConnection.h"
#include "service/AnswerUnit.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

namespace {

constexpr std::size_t kIssueCardChildren = 11;

std::string RequiredText(const pugi::xml_node& root, std::size_t position)
{
    return RequiredElementText(root, position, "IssueCard");
}

// A request that gets no answer says why in a log entry starting "未应答: " (for a bad
// IssueCard, the message of the exception that ends it). Each text is written out whole, so
// that it can be found in the code as the log has it.

// unreadable: the entry's text before the date and time that do not read.
TDateTime RequiredDateTime(const pugi::xml_node& root, std::size_t datePosition, const char* unreadable)
{
    std::string date = RequiredText(root, datePosition);
    std::string time = RequiredText(root, datePosition + 1);
    std::optional<TDateTime> value = ReadRequestDateTime(date, time);
    if (!value) throw std::runtime_error(unreadable + TLogFile::OutsideText(date + " " + time));
    return *value;
}

const char* TypeName(TDoorCardOperation::Kind kind)
{
    switch (kind) {
    case TDoorCardOperation::Kind::IssueCard: return "IssueCard";
    case TDoorCardOperation::Kind::ReadCard: return "ReadCard";
    case TDoorCardOperation::Kind::EraseCard: return "EraseCard";
    }
    return "";
}

// The answer of an operation that did not reach the encoder in time.
TResponse FailureOf(TDoorCardOperation::Kind kind)
{
    TResponse response;
    response.ResultCode = "500";
    switch (kind) {
    case TDoorCardOperation::Kind::IssueCard: response.ResultMessage = "发卡失败"; break;
    case TDoorCardOperation::Kind::ReadCard: response.ResultMessage = "读卡失败"; break;
    case TDoorCardOperation::Kind::EraseCard: response.ResultMessage = "注销卡失败 "; break;
    }
    return response;
}

}  // namespace

std::string BuildDoorResponse(const TResponse& response)
{
    return "<DoorResponse><RequestID>" + response.RequestID + "</RequestID><ResultCode>" +
           response.ResultCode + "</ResultCode><ResultMessage>" + response.ResultMessage +
           "</ResultMessage><CardNo>" + std::to_string(response.CardNo) +
           "</CardNo></DoorResponse>";
}

TIssueCardOrder TDoorlockMessageHandler::ReadIssueCardOrder(const pugi::xml_node& root)
{
    if (!ChildElementAt(root, kIssueCardChildren - 1))
        throw std::runtime_error("未应答: IssueCard的子元素少于11个");
    TIssueCardOrder order;
    order.RegisterId = RequiredText(root, 1);
    order.BuildingCode = RequiredText(root, 2);
    order.FloorCode = RequiredText(root, 3);
    order.RoomNo = RequiredText(root, 4);
    order.GuestName = RequiredText(root, 5);
    order.CheckIn = RequiredDateTime(root, 6, "未应答: IssueCard的入住日期时间无法识别: ");
    order.CheckOut = RequiredDateTime(root, 8, "未应答: IssueCard的离店日期时间无法识别: ");
    order.IsCopy = ReadCopyFlag(RequiredText(root, 10));
    order.ApplyMargins = true;
    return order;
}

void TDoorlockMessageHandler::HandleRequest(RequestConnection& connection, const std::string& text)
{
    TLogFile& log = log_;
    // The front desk sees only a connection closed without an answer: the log says why.
    if (text.empty() && connection.RequestNotUtf8()) {
        const std::string why = "未应答: 请求不是有效的UTF-8文本";
        log.WriteRequest(text, {why});
        throw std::runtime_error(why);
    }
    pugi::xml_document document;
    pugi::xml_node root;
    try {
        root = LoadDoorRequest(document, text);
    } catch (const std::exception& e) {
        log.WriteRequest(text, {"未应答: 请求不是可读的XML(" + TLogFile::OutsideText(e.what()) + ")"});
        throw;
    }
    log.WriteRequest(text, {"执行操作->"});

    std::string type = TrimBlanksAndControls(root.attribute("type").value());

    TDoorCardOperation operation;
    if (type == "IssueCard") {
        operation.Type = TDoorCardOperation::Kind::IssueCard;
        try {
            operation.Order = ReadIssueCardOrder(root);  // a bad input leaves here: no answer
        } catch (const std::exception& e) {
            log.WriteLog(e.what());
            throw;
        }
    } else if (type == "ReadCard") {
        operation.Type = TDoorCardOperation::Kind::ReadCard;
    } else if (type == "EraseCard") {
        operation.Type = TDoorCardOperation::Kind::EraseCard;
    } else {
        // Needs no encoder: done at once, however long the station's queue.
        log.WriteLog({"未应答: 未知的请求类型\"" + TLogFile::OutsideText(type) + "\"", "完成一次操作"});
        return;
    }

    // Read when used, like the other settings; 0 or less: no bound.
    const int waitSeconds = std::max(0, services_.SysOption.EncoderWaitSeconds);
    TEncoderStation* station = services_.Station;
    if (!station) {
        AnswerAtTurn(connection, operation, StationTurn::Run, waitSeconds);
        return;
    }
    std::shared_ptr<RequestConnection> held = connection.Hold();
    // Posted even when the encoder is free: this may be the listener's I/O thread, which must
    // never wait for a device or the store.
    station->Post(
        [log = &log_, services = &services_, held, operation, waitSeconds](StationTurn turn) {
            TDoorlockMessageHandler(*log, *services).AnswerAtTurn(*held, operation, turn, waitSeconds);
        },
        std::chrono::seconds(waitSeconds));
}

void TDoorlockMessageHandler::AnswerAtTurn(RequestConnection& connection,
                                           const TDoorCardOperation& operation, StationTurn turn,
                                           int waitSeconds)
{
    // The answer may come after this turn: it holds the connection until then.
    std::shared_ptr<RequestConnection> held = connection.Hold();
    RunCardOperation(operation, turn, waitSeconds, [held] { return held->ClientGone(); },
                     [held](std::optional<TResponse> response) {
                         if (response) SendAnswer(*held, BuildDoorResponse(*response));
                     });
}

void TDoorlockMessageHandler::RunCardOperation(const TDoorCardOperation& operation,
                                               StationTurn turn, int waitSeconds,
                                               const std::function<bool()>& clientGone,
                                               Answer answer)
{
    TLogFile& log = log_;
    const std::string typeName = TypeName(operation.Type);
    switch (turn) {
    case StationTurn::Closing:
        log.WriteLog("服务停止,未执行" + typeName);
        return answer(std::nullopt);
    case StationTurn::WaitedTooLong:
        log.WriteLog({"等待卡机超过" + std::to_string(waitSeconds) + "秒,未执行" + typeName, "完成一次操作"});
        return answer(FailureOf(operation.Type));
    case StationTurn::Run: break;
    }
    // Just before the device: nobody waits for a card any more, so none is written.
    if (clientGone()) {
        log.WriteLog({"客户端已断开,未执行" + typeName, "完成一次操作"});
        return answer(std::nullopt);
    }

    TResponse response;
    std::string outcome;  // the entry before "完成一次操作"
    switch (operation.Type) {
    case TDoorCardOperation::Kind::IssueCard:
        return IssueCard(operation.Order, std::move(answer));
    case TDoorCardOperation::Kind::ReadCard: {
        int64_t cardNo = 0;
        if (DoReadCard(cardNo)) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = cardNo;
            outcome = "读卡成功，卡号为：" + std::to_string(cardNo);
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            response.Failure = DeviceFailure();
            outcome = "读卡失败";
        }
        break;
    }
    case TDoorCardOperation::Kind::EraseCard:
        if (DoEraseCard()) {
            response.ResultCode = "200";
            response.ResultMessage = "注销卡成功 ";
            outcome = "注销卡成功";
        } else {
            response.ResultCode = "500";
            response.ResultMessage = "注销卡失败 ";
            response.Failure = DeviceFailure();
            outcome = "注销卡失败";
        }
        break;
    }
    log.WriteLog({outcome, "完成一次操作"});
    answer(response);
}

void TDoorlockMessageHandler::IssueCard(const TIssueCardOrder& order, Answer answer)
{
    TCardWorkflow workflow(services_.SysOption, services_.Records, services_.Doorlock, services_.Now);
    TLogFile* log = &log_;
    const std::string room = TLogFile::OutsideText(order.RoomNo);
    workflow.IssueCard(order, [log, room, answer = std::move(answer)](const TIssueCardOutcome& outcome) {
        TResponse response;
        response.ResultCode = outcome.Issued ? "200" : "500";
        response.ResultMessage = outcome.Issued ? "发卡成功" : "发卡失败";
        response.CardNo = outcome.CardNo;
        response.Failure = outcome.Failure;
        log->WriteLog({"房间(" + room + (outcome.Issued ? ")发卡成功" : ")发卡失败"), "完成一次操作"});
        answer(response);
    });
}

std::string TDoorlockMessageHandler::DeviceFailure() const
{
    const TBaseDoorlock* device = services_.Doorlock;
    return device ? device->LastFailure() : "no encoder driver";
}

bool TDoorlockMessageHandler::DoReadCard(int64_t& cardNo)
{
    TBaseDoorlock* device = services_.Doorlock;
    return device && device->ReadCard(cardNo);
}

bool TDoorlockMessageHandler::DoEraseCard()
{
    TBaseDoorlock* device = services_.Doorlock;
    return device && device->EraseCard();
}
