/*
 * Answers a hotel system's FIAS key records by turning them into card operations at the encoder.
 * Handle sends KR, KD and KZ to their methods, refuses other key records and merely logs the rest.
 * A key request must pass ReadKeyRequest before it takes an encoder turn; AtEncoder then posts the
 * operation with a bounded wait, and its callback makes the answer from the turn's outcome and the
 * response. Callbacks hold copies of the record and the exchange, as they may run after Handle has
 * returned, but they also hold `this`, so the service must outlive them.
 */
#include "fias/FiasKeyServiceUnit.h"

#include <algorithm>
#include <memory>

#include "doorlockservice/CardWorkflowUnit.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "doorlockservice/RecordCommitterUnit.h"
#include "doorlock/QXLOCKSDK.h"
#include "fias/FiasOptionUnit.h"
#include "platform/CodePage.h"
#include "service/LogFileUnit.h"
#include "service/SysOptionUnit.h"

namespace {

// Counted in bytes of the link's code page, not in characters: 40 bytes hold 20 two-byte
// characters. Only the CT text is held to it.
constexpr std::size_t kMaxAnswerText = 40;

// Compares with '0' to '9' directly, so neither the locale nor a negative char plays a part. The
// exact count lets ReadDate cut the text at fixed places and call std::stoi without a throw.
bool Digits(const std::string& text, std::size_t count)
{
    return text.size() == count &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "HH:MM" as a departure time gives it; nothing when it does not read.
std::optional<TTimeOfDay> ReadDepartureTime(const std::string& text)
{
    // The length test comes first, so "9:30" and "09:30:00" are refused whatever forms the parser
    // itself would take.
    if (text.size() != 5) return std::nullopt;
    return TTimeOfDay::Parse(text);
}

// The encoder library's result codes in English, for a code page that cannot carry the
// driver's own texts.
const char* EnglishResult(int code)
{
    // The cases run from 20 to 39 like the loop in EnglishFailure; a code added here is found only
    // when that loop is widened too.
    switch (code) {
    case 20: return "no encoder found";
    case 21: return "wrong encoder model";
    case 22: return "no usable card";
    case 23: return "card password mismatch";
    case 24: return "card read failed";
    case 25: return "card write failed";
    case 26: return "encoder error";
    case 27: return "lock authorisation error";
    case 28: return "lock authorisation failed";
    case 29: return "card data error";
    case 30: return "not a guest door card";
    case 31: return "a new user card";
    case 32: return "card of a checked-out stay";
    case 33: return "a cancelled card";
    case 34: return "room code format error";
    case 35: return "date or time format error";
    case 36: return "encoder memory error";
    case 37: return "not a guest card";
    case 38: return "time unit error";
    case 39: return "time length error";
    default: return "unknown error";
    }
}

// The driver's failure text in English with the library's result code: "no usable card (code
// 22)"; empty when the text is none of the library's.
std::string EnglishFailure(const std::string& failure)
{
    // The failure arrives as text without its code, so the code is found again by comparing with
    // the library's own text for each number.
    for (int code = 20; code <= 39; ++code)
        if (failure == TQXLOCKSDK::ResultText(code))
            return std::string(EnglishResult(code)) + " (code " + std::to_string(code) + ")";
    // The text for an unknown code ends in the code itself, so cutting the two bytes of "-1"
    // leaves the common prefix. A failure of "未知错误57" then gives "unknown error (code 57)".
    const std::string unknown = TQXLOCKSDK::ResultText(-1);  // "未知错误-1"
    const std::string prefix = unknown.substr(0, unknown.size() - 2);
    if (failure.rfind(prefix, 0) == 0 && failure.size() > prefix.size())
        return "unknown error (code " + failure.substr(prefix.size()) + ")";
    if (failure == "房号过长") return "room code too long";
    return {};
}

// Takes the calendar day from `day` and drops the time it carries; when the parts make no date,
// `day` comes back unchanged.
TDateTime At(TDateTime day, const TTimeOfDay& time)
{
    return TDateTime::FromParts(day.Year(), day.Month(), day.Day(), time.Hour, time.Minute, time.Second)
        .value_or(day);
}

}  // namespace

TFiasKeyService::TFiasKeyService(const TFiasOption& option, const TCodePage& codePage, TLogFile& log,
                                 const DoorlockServices& services)
    : option_(option), codePage_(codePage), log_(log), services_(services)
{
}

void TFiasKeyService::Handle(const TFiasRecord& record, const TFiasExchange& exchange) const
{
    const std::string& type = record.Type;
    const bool keyRecord = !type.empty() && type[0] == 'K';
    // Which answer a refusal takes: a read is answered with KZ, every other key record with KA.
    const auto refuse = [&](const std::string& status, const std::string& text) {
        exchange.Answer(type == "KZ" ? ReadAnswer(record, status, text) : KeyAnswer(record, status, text));
    };
    // Tested ahead of the encoder check, so that during a stop every key record gets RY, whichever
    // encoder it names.
    if (keyRecord && stopping_) return refuse("RY", "lock service stopping");
    // Limited to the three supported types: another key record, such as KM, is refused as
    // unsupported whatever its KC says.
    if ((type == "KR" || type == "KD" || type == "KZ") && !option_.AnswersTo(record.Get("KC")))
        return refuse("UR", "encoder " + codePage_.ToUtf8(record.Get("KC")) + " not served here");
    if (type == "KR") return KeyRequest(record, exchange);
    if (type == "KD") return KeyDelete(record, exchange);
    if (type == "KZ") return KeyRead(record, exchange);
    // KM (online locks) and key records we do not know: the PMS must not wait for them.
    if (keyRecord) return refuse("UR", "record " + type + " not supported");
    log_.WriteLog("FIAS忽略记录 " + TLogFile::OutsideText(type));
}

// Echoes the fields the request really has, byte for byte. Their values are still in the link's
// code page, so passing them through WireText would convert them twice. An empty text leaves CT
// out of the answer.
TFiasRecord TFiasKeyService::KeyAnswer(const TFiasRecord& request, const std::string& status,
                                       const std::string& text) const
{
    TFiasRecord answer("KA");
    for (const char* echoed : {"WS", "KC", "G#"})
        if (const std::string* value = request.Find(echoed)) answer.Add(echoed, *value);
    answer.Add("AS", status);
    if (!text.empty()) answer.Add("CT", WireText(text, kMaxAnswerText));
    return StampedNow(std::move(answer));
}

// The fields of `found` are added as they stand, so the caller must have put them into the link's
// code page already, as KeyRead does with WireText.
TFiasRecord TFiasKeyService::ReadAnswer(const TFiasRecord& request, const std::string& status,
                                        const std::string& text, const TFiasRecord& found) const
{
    TFiasRecord answer("KZ");
    for (const char* echoed : {"KC", "WS"})
        if (const std::string* value = request.Find(echoed)) answer.Add(echoed, *value);
    for (const TFiasField& field : found.Fields) answer.Add(field.Id, field.Value);
    answer.Add("AS", status);
    if (!text.empty()) answer.Add("CT", WireText(text, kMaxAnswerText));
    return StampedNow(std::move(answer));
}

// Converts character by character, so that the limit never cuts one in half: with 39 of 40 bytes
// used, a two-byte character is left out and the text ends at 39.
std::string TFiasKeyService::WireText(const std::string& utf8, std::size_t maxBytes) const
{
    std::string wire;
    std::size_t at = 0;
    while (at < utf8.size()) {
        std::size_t length = 1;
        const auto lead = static_cast<unsigned char>(utf8[at]);
        // The lead byte tells the length of the UTF-8 sequence: 0xE6 starts one of 3 bytes. A
        // stray continuation byte counts as 1, so the loop still moves on, and substr shortens a
        // sequence broken off at the end.
        if (lead >= 0xF0) length = 4;
        else if (lead >= 0xE0) length = 3;
        else if (lead >= 0xC0) length = 2;
        std::string character = codePage_.FromUtf8(utf8.substr(at, length));
        // In a two-byte code page a character's second byte may be "|" (GBK's 0x7C): the field
        // would end inside it.
        if (character.size() > 1 && character.find('|') != std::string::npos) character = "?";
        // With npos as the limit this never holds, and the whole text is converted.
        if (wire.size() + character.size() > maxBytes) break;
        wire += character;
        at += length;
    }
    return wire;
}

// Picks the first that fits: `none` for an empty failure, the driver's own text when it survives
// the way to the code page and back, its English form, and last a pointer to the log.
std::string TFiasKeyService::FailureText(const std::string& failure, const std::string& none) const
{
    if (failure.empty()) return none;
    // Question marks would tell the PMS's user nothing.
    if (codePage_.ToUtf8(codePage_.FromUtf8(failure)) == failure) return failure;
    const std::string english = EnglishFailure(failure);
    return english.empty() ? "encoder failed, see the lock station's log" : english;
}

// Reads YYMMDD. Only the digits are checked here; whether month and day exist is left to
// FromParts.
std::optional<TDateTime> TFiasKeyService::ReadDate(const std::string& text, TDateTime today)
{
    if (!Digits(text, 6)) return std::nullopt;
    const int yy = std::stoi(text.substr(0, 2));
    const int month = std::stoi(text.substr(2, 2));
    const int day = std::stoi(text.substr(4, 2));
    // The century that puts the year within 50 years of today's.
    int year = today.Year() / 100 * 100 + yy;
    // With today in 2024, "75" first gives 2075, which is past 2074 and becomes 1975, while "74"
    // stays 2074. The other branch serves the late years of a century: in 2060, "05" gives 2005
    // and becomes 2105.
    if (year > today.Year() + 50) year -= 100;
    else if (year <= today.Year() - 50) year += 100;
    return TDateTime::FromParts(year, month, day);
}

// The first fault found ends the reading. Each refusal uses the comma operator: the reason is
// stored in `refusal`, then nullopt is returned. Time comes in as `now`, so that "today" and the
// check-in time rest on one reading of the clock.
std::optional<TIssueCardOrder> TFiasKeyService::ReadKeyRequest(const TFiasRecord& record,
                                                               const TFiasOption& option,
                                                               const TCodePage& codePage, TDateTime now,
                                                               std::string& refusal)
{
    TIssueCardOrder order;
    const std::string type = record.Get("KT");
    if (type == "O") return refusal = "one-shot keys not supported", std::nullopt;
    // Has tells an absent KT from one that is present but empty or unknown, which the next line
    // reports.
    if (!record.Has("KT")) return refusal = "KT missing", std::nullopt;
    if (type != "N" && type != "D") return refusal = "key type KT" + codePage.ToUtf8(type) + " unknown", std::nullopt;
    order.IsCopy = type == "D";
    // The encoder cannot tell that the card on it was changed: a second write in a row would
    // overwrite the first card, and two keys would be reported where one exists.
    if (const std::string* count = record.Find("K#"); count && *count != "1") {
        // A missing K# means one key. Three digits at most keep std::stoi within range: "0" and
        // "1000" are refused as no key count, "2" with the advice to send a KR per key, and "01"
        // passes.
        const bool number = !count->empty() && count->size() <= 3 &&
                            std::all_of(count->begin(), count->end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!number || std::stoi(*count) < 1) return refusal = "K# not a key count", std::nullopt;
        if (std::stoi(*count) > 1)
            return refusal = "K#" + *count + ": one key per KR, send a KR per key", std::nullopt;
    }

    const std::string pmsRoom = codePage.ToUtf8(record.Get("RN"));
    if (pmsRoom.empty()) return refusal = "RN missing", std::nullopt;
    // From here on the order carries the lock system's room; KeyRead makes the opposite step with
    // PmsRoomOf. A room without a mapping is refused rather than passed on under the PMS's name.
    const std::optional<std::string> lockRoom = option.LockRoomOf(pmsRoom);
    if (!lockRoom) return refusal = "room " + pmsRoom + " not mapped", std::nullopt;
    order.RoomNo = *lockRoom;

    // Midnight of the current day, so that dates compare as whole days. The parts come from an
    // existing date, hence no check before the dereference.
    const TDateTime today = *TDateTime::FromParts(now.Year(), now.Month(), now.Day());
    order.CheckIn = now;
    if (const std::string* arrival = record.Find("GA")) {
        const std::optional<TDateTime> day = ReadDate(*arrival, today);
        if (!day) return refusal = "GA not a date (YYMMDD)", std::nullopt;
        // An arrival today or earlier keeps the current time as check-in. At 15:20 on the 10th, a
        // GA of the 10th leaves 15:20, while a GA of the 12th gives the 12th at the option's
        // CheckInTime.
        if (*day > today) order.CheckIn = At(*day, option.CheckInTime);
    }
    const std::string* departure = record.Find("GD");
    if (!departure) return refusal = "GD missing", std::nullopt;
    const std::optional<TDateTime> leaving = ReadDate(*departure, today);
    if (!leaving) return refusal = "GD not a date (YYMMDD)", std::nullopt;
    TTimeOfDay leavingTime = option.CheckOutTime;
    if (const std::string* time = record.Find("DT")) {
        const std::optional<TTimeOfDay> given = ReadDepartureTime(*time);
        if (!given) return refusal = "DT not a time (HH:MM)", std::nullopt;
        leavingTime = *given;
    }
    order.CheckOut = At(*leaving, leavingTime);
    // Equal times are refused too. A stay ending today can fail here: asked for at 15:20 with a DT
    // of 12:00, it would end before it begins.
    if (order.CheckOut <= order.CheckIn) return refusal = "GD/DT before check-in", std::nullopt;

    order.RegisterId = codePage.ToUtf8(record.Get("G#"));
    order.GuestName = codePage.ToUtf8(record.Get("GN"));
    order.ApplyMargins = true;
    return order;
}

// Takes the first positive value of the exchange's timeout, the configured seconds and the
// default. Part of it is kept back for the card operation after the wait, but never more than
// half: if kOperationTime were 10 s, a timeout of 30 s would allow 20 s of waiting, and one of 12
// s would allow 6 s.
std::chrono::milliseconds TFiasKeyService::WaitBound(const TFiasExchange& exchange) const
{
    std::chrono::milliseconds timeout = exchange.DoorLockTimeout();
    if (timeout <= std::chrono::milliseconds::zero() && services_.SysOption.EncoderWaitSeconds > 0)
        timeout = std::chrono::seconds(services_.SysOption.EncoderWaitSeconds);
    if (timeout <= std::chrono::milliseconds::zero()) timeout = kDefaultDoorLockTimeout;
    return std::max<std::chrono::milliseconds>(timeout / 2, timeout - kOperationTime);
}

void TFiasKeyService::AtEncoder(const TFiasExchange& exchange,
                                std::function<void(StationTurn turn, int waitSeconds)> run) const
{
    const std::chrono::milliseconds bound = WaitBound(exchange);
    // Rounded up to whole seconds, so that a short wait does not become 0: 2500 ms gives 3, and
    // 2000 ms stays 2.
    const int waitSeconds = static_cast<int>((bound.count() + 999) / 1000);
    TEncoderStation* station = services_.Station;
    // Without a station there is no queue to wait in: the operation runs at once, on the calling
    // thread, as if its turn had come.
    if (!station) return run(StationTurn::Run, waitSeconds);
    station->Post([run = std::move(run), waitSeconds](StationTurn turn) { run(turn, waitSeconds); }, bound);
}

void TFiasKeyService::KeyRequest(const TFiasRecord& record, const TFiasExchange& exchange) const
{
    std::string refusal;
    const std::optional<TIssueCardOrder> order = ReadKeyRequest(record, option_, codePage_, TDateTime::Now(), refusal);
    // Refused before any turn is asked for, so a faulty request neither waits for the encoder nor
    // holds it up.
    if (!order) {
        log_.WriteLog("FIAS拒绝发卡: " + TLogFile::OutsideText(refusal));
        return exchange.Answer(KeyAnswer(record, "UR", refusal));
    }
    TDoorCardOperation operation;
    operation.Type = TDoorCardOperation::Kind::IssueCard;
    operation.Order = *order;
    AtEncoder(exchange, [this, record, exchange, operation](StationTurn turn, int waitSeconds) {
        // Gone is handed over as a function, so that it tells the state of the connection when it
        // is asked and not when the operation was queued.
        TDoorlockMessageHandler(log_, services_).RunCardOperation(
            operation, turn, waitSeconds, [exchange] { return exchange.Gone(); },
            [this, record, exchange, turn](std::optional<TResponse> response) {
                // The turn is judged before the response: when the wait ran out or the station is
                // closing, the PMS gets BY or RY whatever the response holds.
                if (turn == StationTurn::WaitedTooLong)
                    return exchange.Answer(KeyAnswer(record, "BY", "encoder busy, try again"));
                if (turn == StationTurn::Closing)
                    return exchange.Answer(KeyAnswer(record, "RY", "lock service stopping"));
                if (!response) return;  // the connection has ended: nobody to answer
                // The card number goes back as the CT text; it is the same number by which KeyRead
                // looks up the issue record.
                if (response->ResultCode == "200")
                    return exchange.Answer(KeyAnswer(record, "OK", std::to_string(response->CardNo)));
                exchange.Answer(KeyAnswer(record, "RY", FailureText(response->Failure, "key not written")));
            });
    });
}

void TFiasKeyService::KeyDelete(const TFiasRecord& record, const TFiasExchange& exchange) const
{
    // The locks work offline: a card that is out stays valid until it ends or a newer card of
    // the room is used; nothing is written to any card here.
    log_.WriteLog("FIAS收到注销: 房间" + TLogFile::OutsideText(codePage_.ToUtf8(record.Get("RN"))) +
                  " 预订号" + TLogFile::OutsideText(codePage_.ToUtf8(record.Get("G#"))) +
                  " (离线门锁无法作废已发出的卡)");
    // Acknowledges the record at once, without an encoder turn; the empty text leaves CT out.
    exchange.Answer(KeyAnswer(record, "OK", ""));
}

void TFiasKeyService::KeyRead(const TFiasRecord& record, const TFiasExchange& exchange) const
{
    TDoorCardOperation operation;
    operation.Type = TDoorCardOperation::Kind::ReadCard;
    AtEncoder(exchange, [this, record, exchange, operation](StationTurn turn, int waitSeconds) {
        TDoorlockMessageHandler(log_, services_).RunCardOperation(
            operation, turn, waitSeconds, [exchange] { return exchange.Gone(); },
            [this, record, exchange, turn](std::optional<TResponse> response) {
                // Captures by reference, which holds because it is called only inside this
                // callback and never stored.
                const auto finish = [&](const std::string& status, const std::string& text,
                                        const TFiasRecord& found = TFiasRecord()) {
                    exchange.Answer(ReadAnswer(record, status, text, found));
                };
                if (turn == StationTurn::WaitedTooLong) return finish("BY", "encoder busy, try again");
                if (turn == StationTurn::Closing) return finish("RY", "lock service stopping");
                if (!response) return;
                if (response->ResultCode != "200")
                    return finish("RY", FailureText(response->Failure, "no card read"));
                const std::string cardNo = std::to_string(response->CardNo);
                // At the turn: the reading side of the store is this operation's.
                // Card 0 is what a failed issue is recorded with: it names no card.
                const std::optional<TIssueCardRecord> issued =
                    services_.SysOption.SaveDoorlockRecord && response->CardNo != 0
                        ? services_.Records.LastIssueCardRecord(cardNo)
                        : std::nullopt;
                // NG covers three cases: records are not being saved, the card number is 0, or the
                // store has no committed record of the card.
                if (!issued) return finish("NG", "card " + cardNo + ": no issue record");
                // Room, guest and departure come from the issue record found by the card's number,
                // not from the card itself. The texts pass WireText without a limit, as a
                // shortened room or G# would name something else.
                TFiasRecord found;
                found.Add("RN", WireText(option_.PmsRoomOf(issued->RoomNo), std::string::npos));
                found.Add("GN", WireText(issued->GuestName, std::string::npos));
                found.Add("G#", WireText(issued->RegisterId, std::string::npos));
                found.Add("GD", FiasDate(issued->CheckOutTime));
                found.Add("DT", FiasHourMinute(issued->CheckOutTime));
                finish("OK", "card " + cardNo, found);
            });
    });
}
