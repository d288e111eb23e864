/*
 * Turns one member-card request into a call on the member device and its outcome into response
 * XML. HandleRequest logs the text, parses it, picks the branch by the root's type attribute and
 * reads the arguments by position, not by element name. The device is touched only inside Use,
 * after the arguments have been read, so a request with a bad argument never reaches the reader.
 */
#include "member/MemberMessageHandlerUnit.h"

#include <stdexcept>

#include <pugixml.hpp>

#include "member/BaseMemberUnit.h"
#include "service/LogFileUnit.h"
#include "service/RequestXmlUnit.h"

namespace {

std::string RequiredText(const pugi::xml_node& root, std::size_t position)
{
    return RequiredElementText(root, position, "member request");
}

// The optional channel element: its integer value, or the hotel's own card.
int32_t ChannelAt(const pugi::xml_node& root, std::size_t position)
{
    pugi::xml_node element = ChildElementAt(root, position);
    if (!element) return TBaseMember::kHotelCard;
    // An element whose text is no integer falls back to the hotel's card just as an absent one
    // does.
    return ReadDecimalInteger(ElementText(element)).value_or(TBaseMember::kHotelCard);
}

}  // namespace

std::string BuildMemberResponse(const member::TResponse& response)
{
    return "<DoorResponse>" + XmlElement("RequestID", response.RequestID) +
           XmlElement("ResultCode", response.ResultCode) +
           XmlElement("ResultMessage", response.ResultMessage) + XmlElement("CardNo", response.CardNo) +
           XmlElement("ExpireDate", response.ExpireDate) + XmlElement("GuestName", response.GuestName) +
           XmlElement("Score", response.Score) + XmlElement("Password", response.Password) +
           "</DoorResponse>";
}

std::optional<std::string> TMemberMessageHandler::HandleRequest(const std::string& text)
{
    // Logged before parsing, so a request that then fails to parse is in the log too.
    log_.WriteRequest(text);

    pugi::xml_document document;
    // The node points into the document, which must therefore live as long as root is used.
    pugi::xml_node root = LoadRequestXml(document, text);
    const std::string type = TrimBlanksAndControls(root.attribute("type").value());
    member::TResponse response;

    if (type == "WriteMemberCard") {
        // Called only for its check: position 0 must be there, though its value is not used or
        // sent back.
        RequiredText(root, 0);
        const std::string cardNo = RequiredText(root, 1);
        const std::string text2 = RequiredText(root, 2);
        const std::string text3 = RequiredText(root, 3);
        const std::string text4 = RequiredText(root, 4);
        const int32_t channel = ChannelAt(root, 5);

        // Starts as a failure, so only a reader that reports success gives "200".
        bool written = false;
        member_.Use([&](TBaseMember& member) {
            written = member.WriteCard(cardNo, text2, text3, text4, channel);
        });
        response.ResultCode = written ? "200" : "500";
        response.ResultMessage = written ? "写卡成功" : "写卡失败";
        // The number comes from the request, so a failed write echoes it too.
        response.CardNo = cardNo;
        log_.WriteLog((written ? "写卡成功,卡号为:" : "写卡失败,卡号为:") + TLogFile::OutsideText(cardNo));
        return BuildMemberResponse(response);
    } else if (type == "ReadMemberCard") {
        RequiredText(root, 0);
        std::optional<int32_t> option = ReadDecimalInteger(RequiredText(root, 1));
        if (!option) throw std::runtime_error("ReadMemberCard: ReadOption is not an integer");
        // Only 1 turns the option on; 0, 2 or -1 all mean off.
        const bool readOption = *option == 1;
        const int32_t channel = ChannelAt(root, 2);

        std::string cardNo, score, guestName, expireDate, password;
        bool read = false;
        member_.Use([&](TBaseMember& member) {
            read = member.ReadCard(readOption, cardNo, channel, score, guestName, expireDate, password);
        });
        // Written before the result is looked at, so it shows whatever number the reader set, even
        // on a failed read.
        log_.WriteLog("CardNo1:" + TLogFile::OutsideText(cardNo));
        if (read) {
            response.ResultCode = "200";
            response.ResultMessage = "读卡成功";
            response.CardNo = cardNo;
            response.ExpireDate = expireDate;
            response.GuestName = guestName;
            response.Score = score;
            response.Password = password;
            log_.WriteLog("读卡成功，卡号为：" + TLogFile::OutsideText(cardNo));
        } else {
            // The card fields stay empty here, even if the reader set some of them before it
            // failed.
            response.ResultCode = "500";
            response.ResultMessage = "读卡失败";
            log_.WriteLog("读卡失败");
        }
        return BuildMemberResponse(response);
    }
    return std::nullopt;
}
