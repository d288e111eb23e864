// misbehave.dll: the simulated encoder, whose calls a test can make misbehave the way a faulty
// encoder DLL does. Before every call it reads the file named by QXMISBEHAVE_FILE (when set and
// present); a line FUNCTION=ACTION, e.g. "SDK_QXReadGuestCard=crash", makes that function:
//   crash     write through a null pointer (an access violation)
//   hang      never return
//   code N    return N without calling the simulator
//   overrun   call the simulator, and on success write 40 digits and a NUL into the card-id
//             buffer (10 digits and a NUL are contracted); WriteGuestCard and ReadGuestCard only
//   exit N    end the process with status N
// Any other function, or no file, and the simulator answers.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "SimState.h"
#include "SimulatedEncoder.h"
#include "qxlocksdk.h"

namespace {

std::string Trimmed(std::string text)
{
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The action the trigger file names for function; empty when there is none. The file is
// "misbehave" beside the simulated encoder's state (QXSIM_DIR), which the host may read.
std::string ActionFor(const char* function)
{
    DWORD size = GetEnvironmentVariableW(L"QXSIM_DIR", nullptr, 0);
    if (size == 0) return {};
    std::wstring name(size, L'\0');
    name.resize(GetEnvironmentVariableW(L"QXSIM_DIR", name.data(), size));
    name += L"/misbehave";
    // A Linux path (the tests give one) by Wine's own form for it: the prefix maps no drive to /.
    if (!name.empty() && name.front() == L'/') {
        for (wchar_t& c : name)
            if (c == L'/') c = L'\\';
        name = L"\\\\?\\unix" + name;
    }
    std::ifstream file{std::filesystem::path(name)};
    const std::string prefix = std::string(function) + "=";
    for (std::string line; std::getline(file, line);)
        if (line.rfind(prefix, 0) == 0) return Trimmed(line.substr(prefix.size()));
    return {};
}

// The number after word in an action such as "code 5"; 0 when it does not parse.
int32_t NumberAfter(const std::string& action, const std::string& word)
{
    try {
        return static_cast<int32_t>(std::stol(action.substr(word.size())));
    } catch (const std::exception&) {
        return 0;
    }
}

void WriteThroughNull()
{
    // Both volatile: the compiler can neither see that the pointer is null (and put a trap
    // instruction in place of the write) nor drop the write. The tests want an access violation.
    volatile int* volatile target = nullptr;
    *target = 1;
}

// Runs function's action; call is the simulator's answer. cardId: the card-id buffer of the
// calls that have one, else nullptr.
int32_t Misbehave(const char* function, char* cardId,
                  const std::function<int32_t(SimulatedEncoder&)>& call)
{
    const std::string action = ActionFor(function);
    if (action == "crash") WriteThroughNull();
    if (action == "hang") Sleep(INFINITE);
    if (action.rfind("exit ", 0) == 0) ExitProcess(static_cast<UINT>(NumberAfter(action, "exit ")));
    if (action.rfind("code ", 0) == 0) return NumberAfter(action, "code ");

    int32_t result = qxcode::EncoderError;
    try {
        result = call(SimulatedEncoder::Instance());
    } catch (...) {
    }
    if (action == "overrun" && result == qxcode::Ok && cardId) {
        std::memset(cardId, '9', 40);
        cardId[40] = '\0';
    }
    return result;
}

}  // namespace

extern "C" {

int32_t QXLOCKSDK_CALL SDK_QXOpenCom(int32_t port)
{
    return Misbehave("SDK_QXOpenCom", nullptr, [&](SimulatedEncoder& e) { return e.OpenCom(port); });
}

int32_t QXLOCKSDK_CALL SDK_QXCloseCom(void)
{
    return Misbehave("SDK_QXCloseCom", nullptr, [&](SimulatedEncoder& e) { return e.CloseCom(); });
}

int32_t QXLOCKSDK_CALL SDK_QXScanReaderPort(int32_t* port, int32_t* reserved)
{
    return Misbehave("SDK_QXScanReaderPort", nullptr,
                     [&](SimulatedEncoder& e) { return e.ScanReaderPort(port, reserved); });
}

int32_t QXLOCKSDK_CALL SDK_QXHotelAuthID(const char* hotelId)
{
    return Misbehave("SDK_QXHotelAuthID", nullptr,
                     [&](SimulatedEncoder& e) { return e.HotelAuthID(hotelId); });
}

int32_t QXLOCKSDK_CALL SDK_QXWriteGuestCard(const char* roomCode, const char* startTime,
                                            int32_t timeUnit, int32_t timeLength, int32_t stopFlag,
                                            char* cardId)
{
    return Misbehave("SDK_QXWriteGuestCard", cardId, [&](SimulatedEncoder& e) {
        return e.WriteGuestCard(roomCode, startTime, timeUnit, timeLength, stopFlag, cardId);
    });
}

int32_t QXLOCKSDK_CALL SDK_QXReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                                           int32_t* timeLength, int32_t* stopFlag, char* cardId)
{
    return Misbehave("SDK_QXReadGuestCard", cardId, [&](SimulatedEncoder& e) {
        return e.ReadGuestCard(roomCode, startTime, timeUnit, timeLength, stopFlag, cardId);
    });
}

int32_t QXLOCKSDK_CALL SDK_QXClearGuestCard(void)
{
    return Misbehave("SDK_QXClearGuestCard", nullptr,
                     [&](SimulatedEncoder& e) { return e.ClearGuestCard(); });
}

int32_t QXLOCKSDK_CALL SDK_QXReadCardBuff(char* buffer, int32_t size)
{
    return Misbehave("SDK_QXReadCardBuff", nullptr,
                     [&](SimulatedEncoder& e) { return e.ReadCardBuff(buffer, size); });
}

}  // extern "C"
