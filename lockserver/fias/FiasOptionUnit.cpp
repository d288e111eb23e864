/*
 * Turns the raw ini settings into values the link can use and answers lookups on encoders and
 * rooms. Load must run first, as it only fetches text and numbers; Check then validates them,
 * parses the two times and fills the room maps. Until Check has succeeded, the parsed times do not
 * reflect the text that was loaded, and a lookup with RoomMapFile set finds no entries from that
 * file.
 */
#include "fias/FiasOptionUnit.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/CodePage.h"
#include "platform/IniFile.h"

namespace {

// Text of blanks alone gives an empty string; the early return is needed because there is no first
// position to cut from.
std::string Trimmed(const std::string& text)
{
    const char* blanks = " \t\r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Comma-separated, each entry as written (no blanks trimmed inside: "01" is not "1"), blanks
// around the commas dropped, empty entries ignored.
std::vector<std::string> SplitIds(const std::string& text)
{
    std::vector<std::string> ids;
    std::stringstream stream(text);
    std::string item;
    // "01, 02,,03" gives the three IDs 01, 02 and 03.
    while (std::getline(stream, item, ',')) {
        item = Trimmed(item);
        if (!item.empty()) ids.push_back(item);
    }
    return ids;
}

// Takes exactly two digits, so std::stoi cannot throw: "07" is read, "7" and "+7" are refused. An
// out-of-range number is still stored in value, so a caller must drop it when this returns false.
bool ReadNumber(const std::string& text, int low, int high, int& value)
{
    if (text.size() != 2 || !isdigit(static_cast<unsigned char>(text[0])) ||
        !isdigit(static_cast<unsigned char>(text[1])))
        return false;
    value = std::stoi(text);
    return value >= low && value <= high;
}

}  // namespace

// The length test comes first because the colon tests and the substr calls rely on it. "14:05"
// gives 14, 5 and the default second 0; "24:00" is refused by the hour's range.
std::optional<TTimeOfDay> TTimeOfDay::Parse(const std::string& text)
{
    TTimeOfDay time;
    if (text.size() != 5 && text.size() != 8) return std::nullopt;
    if (text[2] != ':' || (text.size() == 8 && text[5] != ':')) return std::nullopt;
    if (!ReadNumber(text.substr(0, 2), 0, 23, time.Hour) || !ReadNumber(text.substr(3, 2), 0, 59, time.Minute))
        return std::nullopt;
    if (text.size() == 8 && !ReadNumber(text.substr(6, 2), 0, 59, time.Second)) return std::nullopt;
    return time;
}

// A relative file name is taken in the data folder (that of "Option.ini"), whatever the
// current folder of the process ("/" under a service manager).
std::string TFiasOption::InDataFolder(const std::string& file) const
{
    // An empty name must stay empty: joined to the folder it would no longer look unset to the
    // tests in Check and the room lookups.
    if (file.empty() || std::filesystem::path(file).is_absolute()) return file;
    return (std::filesystem::path(iniPath_).parent_path() / file).string();
}

void TFiasOption::Load()
{
    const IniFile ini = IniFile::Snapshot(iniPath_);
    PmsHost = ini.ReadString(kSection, "PmsHost", "");
    PmsPort = ini.ReadInteger(kSection, "PmsPort", 0);
    EncoderIdsText = ini.ReadString(kSection, "EncoderIds", "");
    EncoderIds = SplitIds(EncoderIdsText);
    CodePage = ini.ReadString(kSection, "CodePage", "GBK");
    // A key that is present but empty gets the default as well.
    if (CodePage.empty()) CodePage = "GBK";
    CheckInTimeText = ini.ReadString(kSection, "CheckInTime", "14:00:00");
    CheckOutTimeText = ini.ReadString(kSection, "CheckOutTime", "12:00:00");
    RoomMapFile = InDataFolder(ini.ReadString(kSection, "RoomMapFile", ""));
    Tls = ini.ReadBool(kSection, "Tls", false);
    TlsCaFile = InDataFolder(ini.ReadString(kSection, "TlsCaFile", ""));
    TlsCertFile = InDataFolder(ini.ReadString(kSection, "TlsCertFile", ""));
    TlsKeyFile = InDataFolder(ini.ReadString(kSection, "TlsKeyFile", ""));
}

// Stops at the first fault. The room map comes last, so a fault found earlier leaves the maps as
// they were.
std::string TFiasOption::Check()
{
    if (PmsPort < 1 || PmsPort > 65535)
        return "FiasOption PmsPort " + std::to_string(PmsPort) + " is not a port (1 to 65535)";
    std::string error;
    if (!TCodePage::Open(CodePage, error)) return "FiasOption CodePage: " + error;
    const std::optional<TTimeOfDay> checkIn = TTimeOfDay::Parse(CheckInTimeText);
    if (!checkIn) return "FiasOption CheckInTime \"" + CheckInTimeText + "\" is not a time (HH:MM:SS or HH:MM)";
    const std::optional<TTimeOfDay> checkOut = TTimeOfDay::Parse(CheckOutTimeText);
    if (!checkOut) return "FiasOption CheckOutTime \"" + CheckOutTimeText + "\" is not a time (HH:MM:SS or HH:MM)";
    // Stored only after both texts have parsed, so a bad check-out time does not leave a new
    // check-in time beside an old check-out time.
    CheckInTime = *checkIn;
    CheckOutTime = *checkOut;
    if (Tls && (TlsCaFile.empty() || TlsCertFile.empty() || TlsKeyFile.empty()))
        return "FiasOption Tls needs TlsCaFile, TlsCertFile and TlsKeyFile";
    return LoadRoomMap();
}

// Clears both maps first, so a repeated call does not mix two files. Entries read before a faulty
// line stay in the maps, so a non-empty result means the maps are incomplete.
std::string TFiasOption::LoadRoomMap()
{
    roomMap_.clear();
    reverseMap_.clear();
    if (RoomMapFile.empty()) return {};
    // In binary mode the CR of a CR LF line end can stay in the line; Trimmed takes it off.
    std::ifstream file(RoomMapFile, std::ios::binary);
    if (!file) return "FiasOption RoomMapFile " + RoomMapFile + " cannot be read";
    std::string line;
    int number = 0;
    while (std::getline(file, line)) {
        // Blank and comment lines count too, so the number in a message matches the one an editor
        // shows.
        ++number;
        // A byte-order mark some editors write first.
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        const std::string content = Trimmed(line);
        if (content.empty() || content[0] == '#' || content[0] == ';') continue;
        const auto equals = content.find('=');
        // The first "=" splits the line: "101=A=1" maps 101 to "A=1". A line without "=" leaves
        // both sides empty and gets the same message as a missing side.
        const std::string pms = equals == std::string::npos ? "" : Trimmed(content.substr(0, equals));
        const std::string lock = equals == std::string::npos ? "" : Trimmed(content.substr(equals + 1));
        if (pms.empty() || lock.empty())
            return "FiasOption RoomMapFile " + RoomMapFile + " line " + std::to_string(number) +
                   " is not \"PMS room number=lock room code\"";
        if (!roomMap_.emplace(pms, lock).second)
            return "FiasOption RoomMapFile " + RoomMapFile + " line " + std::to_string(number) +
                   " maps the room " + pms + " a second time";
        // Several PMS rooms may share a lock code, and emplace keeps the first: after "101=0101"
        // and "102=0101", PmsRoomOf("0101") gives 101.
        reverseMap_.emplace(lock, pms);
    }
    return {};
}

// Encoder IDs and times are logged as written, so a value that Check refuses can still be read in
// the log.
std::string TFiasOption::LogLine() const
{
    return "FIAS设置: PmsHost=" + PmsHost + ", PmsPort=" + std::to_string(PmsPort) +
           ", EncoderIds=" + EncoderIdsText + ", CodePage=" + CodePage +
           ", CheckInTime=" + CheckInTimeText + ", CheckOutTime=" + CheckOutTimeText +
           ", RoomMapFile=" + RoomMapFile + ", Tls=" + (Tls ? "1" : "0") +
           ", TlsCaFile=" + TlsCaFile + ", TlsCertFile=" + TlsCertFile +
           ", TlsKeyFile=" + TlsKeyFile;
}

bool TFiasOption::AnswersTo(const std::string& encoderId) const
{
    // A setting of just commas and blanks also gives an empty list and so matches every ID.
    if (EncoderIds.empty()) return true;
    for (const std::string& id : EncoderIds)
        if (id == encoderId) return true;
    return false;
}

// With a map set, an unlisted room gives nullopt rather than its own number, unlike PmsRoomOf,
// which falls back to the lock's code.
std::optional<std::string> TFiasOption::LockRoomOf(const std::string& pmsRoom) const
{
    if (RoomMapFile.empty()) return pmsRoom;
    const auto found = roomMap_.find(pmsRoom);
    if (found == roomMap_.end()) return std::nullopt;
    return found->second;
}

std::string TFiasOption::PmsRoomOf(const std::string& lockRoom) const
{
    if (RoomMapFile.empty()) return lockRoom;
    const auto found = reverseMap_.find(lockRoom);
    return found == reverseMap_.end() ? lockRoom : found->second;
}
