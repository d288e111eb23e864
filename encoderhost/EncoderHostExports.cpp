// The C functions of libencoderhost.so: each hands over to the process's encoder host client.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "EncoderHost.h"
#include "EncoderHostClient.h"
#include "PeFile.h"

namespace {

// The host programs are installed beside this library.
std::string LibraryFolder()
{
    // The address of a function in this very library makes dladdr name the library's own file, not
    // the program that loaded it. When it finds no name, the host programs are looked for in the
    // current directory.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&EncoderHost_Open), &info) == 0 || !info.dli_fname) return ".";
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

// Wine's loaders: Debian's place unless the administrator names another (e.g. /opt/wine-stable/bin).
std::string WineFolder()
{
    const char* dir = std::getenv("LOCKSERVER_WINE_DIR");
    return dir && *dir ? dir : "/usr/lib/wine";
}

uint32_t ProtocolBits(uint32_t apiBits)
{
    // The ENCODERHOST_FN_ bits are the protocol's function bits.
    return apiBits & ((1u << hostproto::kFunctionCount) - 1);
}

std::string Text(const char* text) { return text ? text : ""; }

// The host's walls as on an older kernel, for checking what the log then says and what still
// holds: LOCKSERVER_HOST_LANDLOCK_ABI caps Landlock's version, LOCKSERVER_HOST_NAMESPACES=0
// leaves out the namespaces.
int LandlockCap()
{
    const char* abi = std::getenv("LOCKSERVER_HOST_LANDLOCK_ABI");
    // Unset and empty both give -1, the kernel's own version. Text that is not a number gives 0,
    // since atoi reports no error.
    return abi && *abi ? std::atoi(abi) : -1;
}

bool NamespacesWanted()
{
    const char* on = std::getenv("LOCKSERVER_HOST_NAMESPACES");
    // Just the exact text "0" switches them off; an empty value, "no" or "false" leaves them on.
    return !(on && std::string(on) == "0");
}

EncoderHostClient& Client() { return EncoderHostClient::Instance(); }

}  // namespace

extern "C" {

// Returns 0 when the host is open and 1 when it is not, with the reason in error; on success error
// is left untouched. The strings are copied, so settings need not outlive the call.
int32_t EncoderHost_Open(const EncoderHostSettings* settings, char* error, int32_t errorSize)
{
    std::string why;
    bool ok = false;
    if (!settings || !settings->dllPath || !*settings->dllPath || !settings->winePrefix ||
        !*settings->winePrefix) {
        why = "no DLL or no Wine prefix given";
    } else {
        EncoderHostClient::Settings s;
        s.dllPath = settings->dllPath;
        s.winePrefix = settings->winePrefix;
        s.wineDir = settings->wineDir && *settings->wineDir ? settings->wineDir : WineFolder();
        s.hostDir = LibraryFolder();
        s.comPort = settings->comPort;
        s.comDevice = Text(settings->comDevice);
        s.callSeconds = settings->callSeconds;
        s.requiredFunctions = ProtocolBits(settings->requiredFunctions);
        s.requireConfinement = settings->requireConfinement != 0;
        s.landlockAbi = LandlockCap();
        s.namespaces = NamespacesWanted();
        if (EncoderHostLogFn log = settings->log) {
            // The context is kept as a bare pointer inside the log function, so what it points to
            // must stay valid for as long as the client may log, well after this call returns.
            void* context = settings->logContext;
            s.log = [log, context](const std::string& line) { log(context, line.c_str()); };
        }
        // A C caller can't catch a C++ exception, so one thrown by Open becomes an ordinary
        // failure with its text as the reason.
        try {
            ok = Client().Open(std::move(s), why);
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    if (!ok && error && errorSize > 0) {
        // Cut to leave room for the terminating zero: with errorSize 8 the caller gets "no DLL "
        // and the zero.
        const size_t n = std::min(why.size(), static_cast<size_t>(errorSize - 1));
        std::memcpy(error, why.data(), n);
        error[n] = '\0';
    }
    return ok ? 0 : 1;
}

void EncoderHost_Close(void)
{
    Client().Close();
}

uint32_t EncoderHost_Functions(void)
{
    return Client().Functions();
}

int32_t EncoderHost_LastCallLost(void)
{
    return Client().LastCallLost() ? 1 : 0;
}

void EncoderHost_Abandon(void)
{
    Client().Abandon();
}

int32_t EncoderHost_DllBits(const char* path)
{
    std::string error;
    // A null path gives 0 without a look at any file, and the error text is dropped.
    return path ? DllBits(path, error) : 0;
}

int32_t SDK_QXOpenCom(int32_t port)
{
    return Client().OpenCom(port);
}

int32_t SDK_QXCloseCom(void)
{
    return Client().CloseCom();
}

int32_t SDK_QXScanReaderPort(int32_t* port, int32_t* reserved)
{
    return Client().ScanReaderPort(port, reserved);
}

int32_t SDK_QXHotelAuthID(const char* hotelId)
{
    return Client().HotelAuthID(hotelId);
}

int32_t SDK_QXWriteGuestCard(const char* roomCode, const char* startTime, int32_t timeUnit,
                             int32_t timeLength, int32_t stopFlag, char* cardId)
{
    return Client().WriteGuestCard(roomCode, startTime, timeUnit, timeLength, stopFlag, cardId);
}

int32_t SDK_QXReadGuestCard(char* roomCode, char* startTime, int32_t* timeUnit,
                            int32_t* timeLength, int32_t* stopFlag, char* cardId)
{
    return Client().ReadGuestCard(roomCode, startTime, timeUnit, timeLength, stopFlag, cardId);
}

int32_t SDK_QXClearGuestCard(void)
{
    return Client().ClearGuestCard();
}

}  // extern "C"
