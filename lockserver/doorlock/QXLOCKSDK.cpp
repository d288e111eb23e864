/*
 * Carries out card operations through the encoder library's function table and turns its result
 * codes into return values, log lines and a kept failure text. Each card operation sets the
 * configured hotel identifier and then makes its card call, both inside CallReopening, which may
 * reopen the port and repeat the pair once. The failure text is cleared when a card operation
 * starts and filled when it fails, so it has to be read before the next one.
 */
#include "doorlock/QXLOCKSDK.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <qxlocksdk.h>

#include "doorlock/OptionUnit.h"
#include "platform/GbkCodec.h"
#include "service/LogFileUnit.h"

namespace {

// A text handed to or filled by the library: 20 characters and the NUL.
using Buffer = std::array<char, TQXLOCKSDK::kBufferSize>;

// The zero fill and the limit of 20 copied bytes guarantee a closing NUL. A longer text is cut
// silently, so a caller that cannot accept that must check the length first.
Buffer MakeBuffer(const std::string& text)
{
    Buffer buffer{};
    std::memcpy(buffer.data(), text.data(), std::min(text.size(), buffer.size() - 1));
    return buffer;
}

// The buffer's text up to its NUL, never past its end.
std::string BufferText(const Buffer& buffer)
{
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

// Card identifiers come back as decimal text; anything else is an error.
int64_t ParseCardNo(const std::string& text)
{
    int64_t value = 0;
    // from_chars succeeds on a leading number and stops at the first other character: "12AB" gives
    // 12 with end at the "A". Comparing end with the text's end is what rejects it; a number too
    // big for 64 bits is rejected through ec.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw std::invalid_argument("'" + text + "' is not a valid integer value");
    return value;
}

std::string TwoDigits(int value)
{
    // The second remainder keeps negative values in range too: 2025 gives "25", and -1 gives "99".
    char text[8];
    std::snprintf(text, sizeof text, "%02d", ((value % 100) + 100) % 100);
    return text;
}

}  // namespace

QxLockApi QxLockApi::Library()
{
    // The two empty entries are LastCallLost and Abandon. Calling an empty std::function throws,
    // so each use of them is tested first.
    return QxLockApi{SDK_QXOpenCom,        SDK_QXCloseCom,      SDK_QXHotelAuthID,
                     SDK_QXWriteGuestCard, SDK_QXReadGuestCard, SDK_QXClearGuestCard, {}, {}};
}

TQXLOCKSDK::TQXLOCKSDK(TOption& option, TLogFile& log, QxLockApi api)
    : option_(option), log_(log), api_(std::move(api))
{
}

void TQXLOCKSDK::ShowOptions()
{
    if (showOptions_) showOptions_();
}

bool TQXLOCKSDK::OpenPort()
{
    const bool opened = OpenAndLog() == 0;
    // A hotel identifier the library refuses would otherwise show only card by card.
    const std::string refusal = HotelIdRefusal(option_.HotelId());
    // Assigned in both cases, so that a refusal from an earlier OpenPort disappears once the
    // identifier is accepted.
    hotelIdRefusalLine_ = refusal.empty() ? std::string() : RefusalLine(option_.HotelId(), refusal);
    if (!refusal.empty()) log_.WriteLog(hotelIdRefusalLine_);
    return opened;
}

std::string TQXLOCKSDK::HotelIdRefusal(const std::string& hotelId)
{
    const int32_t r = api_.HotelAuthID(Utf8ToGbk(hotelId).c_str());
    // LastCallLost speaks of the latest library call, so it has to be asked before any other call
    // is made.
    if (r == 0 || r == kNoEncoder || (api_.LastCallLost && api_.LastCallLost())) return {};
    return ResultText(r);
}

std::string TQXLOCKSDK::RefusalLine(const std::string& hotelId, const std::string& refusal)
{
    return "卡机库拒绝了酒店标示HotelId=\"" + TLogFile::OutsideText(hotelId) + "\": " + refusal +
           " 改正之前每次发卡、读卡、注销都会失败";
}

int32_t TQXLOCKSDK::OpenAndLog()
{
    // A port name other than COM1 to COM8 reaches the library as 0.
    const int32_t r = api_.OpenCom(option_.PortNumber());
    if (r == 0)
        log_.WriteLog("打开串口成功");
    else
        log_.WriteLog("打开串口失败" + ResultText(r));
    return r;
}

int32_t TQXLOCKSDK::CallReopening(const std::function<int32_t()>& calls)
{
    const int32_t r = calls();
    // The order matters: the loss is tested before OpenAndLog, whose own library call would
    // replace the last one. If reopening fails, the first result is returned, not the reopening's.
    // With 20 from the first run and a successful reopening, the second run's result is final,
    // even if it is 20 again.
    if (r != kNoEncoder || (api_.LastCallLost && api_.LastCallLost()) || OpenAndLog() != 0) return r;
    return calls();
}

bool TQXLOCKSDK::HotelIdLost(const std::string& hotelId)
{
    // The result code is dropped on purpose of the flow: a refused identifier does not stop the
    // operation here, and the card call's own result decides.
    api_.HotelAuthID(hotelId.c_str());
    return api_.LastCallLost && api_.LastCallLost();
}

void TQXLOCKSDK::AbandonCalls()
{
    // Touches nothing but the function table, which does not change after construction; that is
    // why it can run beside a card operation without a lock.
    if (api_.Abandon) api_.Abandon();
}

void TQXLOCKSDK::Beep()
{
}

bool TQXLOCKSDK::ClosePort()
{
    const int32_t r = api_.CloseCom();
    if (r == 0) {
        log_.WriteLog("关闭串口成功");
        return true;
    }
    log_.WriteLog("关闭串口失败" + ResultText(r));
    return false;
}

bool TQXLOCKSDK::IssueCard(const std::string& RegisterId, const std::string& BuildingCode,
                           const std::string& FloorCode, const std::string& RoomNo,
                           const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                           TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo)
{
    (void)RegisterId, (void)BuildingCode, (void)FloorCode, (void)GuestName, (void)EndTime;
    // The library takes single-byte texts in the narrow code page.
    lastFailure_.clear();
    // The length is measured after conversion, as the library's buffer holds GBK bytes: ten
    // Chinese characters take 20 bytes and fit, eleven take 22 and are refused.
    const std::string narrowRoomNo = Utf8ToGbk(RoomNo);
    // Cutting the room number would write a card for another room.
    if (narrowRoomNo.size() >= kBufferSize) {
        lastFailure_ = "房号过长";
        log_.WriteLog("发卡失败房号过长");
        return false;
    }
    try {
        const Buffer roomCode = MakeBuffer(narrowRoomNo);
        // Two digits each for year, month, day and hour: 5 March 2025 at 14:30 becomes "25030514".
        // The minutes are dropped.
        const Buffer startTime = MakeBuffer(TwoDigits(StartDate.Year()) + TwoDigits(StartDate.Month()) +
                                            TwoDigits(StartDate.Day()) + TwoDigits(StartTime.Hour()));
        // Goes with a length counted in days, the first one included: two days between the dates
        // give a length of 3, a stay within one day gives 1.
        const int32_t timeUnit = 1;
        // Clamped so that an absurd stay cannot wrap into a short valid one.
        const int32_t timeLength = static_cast<int32_t>(
            std::min<int64_t>(TDateTime::DaysBetween(StartDate, EndDate) + 1, INT32_MAX));
        const int32_t stopFlag = IsCopy ? 0 : 1;
        // Filled with non-digits, so that a success code without a written card number fails in
        // ParseCardNo instead of yielding a made-up number.
        Buffer cardId = MakeBuffer("FFFFFFFFFF");
        const std::string hotelId = Utf8ToGbk(option_.HotelId());

        const int32_t r = CallReopening([&] {
            // Setting the identifier belongs to the repeated part, so a run after a reopening sets
            // it again. A lost call is reported as kNoEncoder, but CallReopening sees the loss and
            // does not retry.
            if (HotelIdLost(hotelId)) return kNoEncoder;
            return api_.WriteGuestCard(roomCode.data(), startTime.data(), timeUnit, timeLength,
                                       stopFlag, cardId.data());
        });
        if (r != 0) {
            lastFailure_ = ResultText(r);
            log_.WriteLog("发卡失败" + ResultText(r));
            return false;
        }
        // Parsed into a local first: if this throws, the caller's CardNo stays untouched.
        const int64_t cardNo = ParseCardNo(BufferText(cardId));
        CardNo = cardNo;
        log_.WriteLog("发卡成功,卡号为:" + std::to_string(cardNo));
        return true;
    } catch (const std::exception& e) {
        lastFailure_ = e.what();
        log_.WriteLog(std::string("Do Write Card Error!") + TLogFile::OutsideText(e.what()));
        return false;
    }
}

bool TQXLOCKSDK::ReadCard(int64_t& CardNo)
{
    lastFailure_.clear();
    try {
        // The library fills all of these, but only the card number is used; the room, times and
        // flag are discarded.
        Buffer roomCode = MakeBuffer("FFFFFFFFFFFF");
        Buffer startTime = MakeBuffer("FFFFFFFF");
        Buffer cardId = MakeBuffer("FFFFFFFFFF");
        int32_t timeUnit = 1;
        int32_t timeLength = 1;
        int32_t stopFlag = -1;
        const std::string hotelId = Utf8ToGbk(option_.HotelId());

        const int32_t r = CallReopening([&] {
            if (HotelIdLost(hotelId)) return kNoEncoder;
            return api_.ReadGuestCard(roomCode.data(), startTime.data(), &timeUnit, &timeLength,
                                      &stopFlag, cardId.data());
        });
        if (r != 0) {
            lastFailure_ = ResultText(r);
            log_.WriteLog("读卡失败：" + ResultText(r));
            return false;
        }
        // Leading zeros do not survive: "00012345" is returned and logged as 12345.
        const int64_t cardNo = ParseCardNo(BufferText(cardId));
        CardNo = cardNo;
        log_.WriteLog("读卡成功,卡号为:" + std::to_string(cardNo));
        return true;
    } catch (const std::exception& e) {
        lastFailure_ = e.what();
        log_.WriteLog(std::string("Do Read Card Error!") + TLogFile::OutsideText(e.what()));
        return false;
    }
}

bool TQXLOCKSDK::EraseCard()
{
    lastFailure_.clear();
    const std::string hotelId = Utf8ToGbk(option_.HotelId());
    // There is no card number to parse here, so the result code alone decides the outcome.
    const int32_t r = CallReopening([&] {
        if (HotelIdLost(hotelId)) return kNoEncoder;
        return api_.ClearGuestCard();
    });
    if (r == 0) {
        log_.WriteLog("注销成功");
        return true;
    }
    lastFailure_ = ResultText(r);
    log_.WriteLog("注销失败" + ResultText(r));
    return false;
}

std::string TQXLOCKSDK::ResultText(int32_t code)
{
    switch (code) {
    case 20: return "没有找到卡机！";
    case 21: return "读卡机型号不对！";
    case 22: return "没有找到可用的卡片！";
    case 23: return "比对卡片密码错误！";
    case 24: return "读卡失败！";
    case 25: return "写卡失败";
    case 26: return "卡机错误！";
    case 27: return "门锁接口授权错误！";
    case 28: return "门锁接口授权失败！";
    case 29: return "卡片数据错误！";
    case 30: return "这张卡不是客人开门卡！";
    case 31: return "这张卡是新的用户卡！";
    case 32: return "这张卡是已退房的卡！";
    case 33: return "这张卡是已注销的卡！";
    case 34: return "房号编码格式有错误！";
    case 35: return "传入的日期时间格式错误！";
    case 36: return "内存空间错误！";
    case 37: return "不是客人卡！";
    case 38: return "时间单位错误！";
    case 39: return "时间长度错误！";
    // Keeps an unlisted code visible in the log and the failure text: 45 gives "未知错误45". Zero
    // would land here too, so callers ask only after a failure.
    default: return "未知错误" + std::to_string(code);
    }
}
