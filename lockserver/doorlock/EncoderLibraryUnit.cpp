/*
 * Turns the EncoderLibrary setting into a table of encoder functions for the driver and keeps the
 * library behind that table open. Load classifies the setting, then fills the table from the
 * linked functions, from a library opened by path, or from the host library, which also has to be
 * opened with its settings. When a step fails, Load returns null with the reason in error, and the
 * destructor of the half-built object releases what was opened so far. The table's entries point
 * into the loaded library, so a copy of it must not be called once this object is gone.
 */
#include "doorlock/EncoderLibraryUnit.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <EncoderHost.h>
#include <WinePrefixFolder.h>

#include "doorlock/OptionUnit.h"
#include "platform/PrivateModuleUnit.h"
#include "service/LogFileUnit.h"

namespace {

constexpr const char* kHostLibrary = "libencoderhost.so";

// Only the characters of text are lowered, so tail must be given in lower case: "QX.DLL" matches
// ".dll", but a tail of ".DLL" would match nothing.
bool EndsWithNoCase(const std::string& text, const std::string& tail)
{
    if (text.size() < tail.size()) return false;
    return std::equal(tail.begin(), tail.end(), text.end() - static_cast<std::ptrdiff_t>(tail.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// dlerror hands out a message once and then forgets it, so this has to be the first dl call after
// the one that failed.
std::string DlError(const std::string& fallback)
{
    const char* reason = dlerror();
    return reason ? reason : fallback;
}

// Fn is deduced from the caller's variable, and dlsym knows nothing of signatures: the declared
// pointer type must match the library's function exactly. The variable is written only on success.
template <typename Fn>
bool Bind(void* handle, const char* name, Fn& function, std::string& error)
{
    dlerror();
    void* symbol = dlsym(handle, name);
    if (!symbol) {
        error = std::string("no function ") + name;
        return false;
    }
    function = reinterpret_cast<Fn>(symbol);
    return true;
}

// The six functions the driver calls, from a loaded library.
bool BindDriverFunctions(void* handle, QxLockApi& api, std::string& error)
{
    int32_t (*openCom)(int32_t) = nullptr;
    int32_t (*closeCom)() = nullptr;
    int32_t (*hotelAuthId)(const char*) = nullptr;
    int32_t (*writeGuestCard)(const char*, const char*, int32_t, int32_t, int32_t, char*) = nullptr;
    int32_t (*readGuestCard)(char*, char*, int32_t*, int32_t*, int32_t*, char*) = nullptr;
    int32_t (*clearGuestCard)() = nullptr;
    // The chain stops at the first missing function, so error names that one. The caller's table
    // is assigned only after all six are found and is otherwise left as it was.
    if (!Bind(handle, "SDK_QXOpenCom", openCom, error) ||
        !Bind(handle, "SDK_QXCloseCom", closeCom, error) ||
        !Bind(handle, "SDK_QXHotelAuthID", hotelAuthId, error) ||
        !Bind(handle, "SDK_QXWriteGuestCard", writeGuestCard, error) ||
        !Bind(handle, "SDK_QXReadGuestCard", readGuestCard, error) ||
        !Bind(handle, "SDK_QXClearGuestCard", clearGuestCard, error))
        return false;
    api = QxLockApi{openCom, closeCom, hotelAuthId, writeGuestCard, readGuestCard, clearGuestCard, {}, {}};
    // Optional: only a library that runs the encoder's calls outside this process has calls
    // to abandon at a stop.
    dlerror();
    if (void* abandon = dlsym(handle, "EncoderHost_Abandon"))
        api.Abandon = reinterpret_cast<void (*)()>(abandon);
    return true;
}

// The log comes back as the untyped logContext that Load set, so the TLogFile must live as long as
// the host can report anything.
void LogHostLine(void* log, const char* line)
{
    static_cast<TLogFile*>(log)->WriteLog(TLogFile::OutsideText(line));
}

}  // namespace

std::optional<TEncoderLibrary::Kind> TEncoderLibrary::KindOf(const std::string& setting,
                                                             std::string& error)
{
    if (setting.empty()) return Kind::Bundled;
    if (EndsWithNoCase(setting, ".dll")) return Kind::Windows;
    // Only the file name counts here, so a folder called "a.so.d" does not make "a.so.d/encoder" a
    // Linux library. The second test accepts versioned names such as "libqx.so.2".
    const std::string name = std::filesystem::path(setting).filename().string();
    if (EndsWithNoCase(name, ".so") || name.find(".so.") != std::string::npos) return Kind::Linux;
    error = "EncoderLibrary '" + setting + "' names neither a Linux library (.so) nor a Windows DLL (.dll)";
    return std::nullopt;
}

std::string TEncoderLibrary::PathOf(const std::string& setting, const std::string& dataDir)
{
    const std::filesystem::path path(setting);
    return path.is_absolute() ? setting : (std::filesystem::path(dataDir) / path).string();
}

std::string TEncoderLibrary::WinePrefixOf(const std::string& dataDir)
{
    return WinePrefixFolder(dataDir);
}

bool TEncoderLibrary::MakesWinePrefix(const TOption& option, const std::string& dataDir)
{
    std::string error;
    std::error_code ec;
    // With the error_code overloads a file system failure counts as "not a regular file" instead
    // of throwing. Without the DLL itself the answer is therefore false, whatever the state of the
    // prefix.
    return KindOf(option.EncoderLibrary, error) == Kind::Windows &&
           std::filesystem::is_regular_file(PathOf(option.EncoderLibrary, dataDir), ec) &&
           !std::filesystem::is_regular_file(
               std::filesystem::path(WinePrefixOf(dataDir)) / kWinePrefixReadyMarker, ec);
}

std::unique_ptr<TEncoderLibrary> TEncoderLibrary::Load(const TOption& option,
                                                       const std::string& dataDir, TLogFile& log,
                                                       std::string& error)
{
    const std::optional<Kind> kind = KindOf(option.EncoderLibrary, error);
    if (!kind) return nullptr;
    // The constructor is private, which std::make_unique cannot reach.
    std::unique_ptr<TEncoderLibrary> library(new TEncoderLibrary());
    if (*kind == Kind::Bundled) {
        library->api_ = QxLockApi::Library();
        return library;
    }

    const std::string path = PathOf(option.EncoderLibrary, dataDir);
    if (*kind == Kind::Linux) {
        // RTLD_NOW makes an unresolved function fail here and not in the middle of a card call.
        // RTLD_LOCAL keeps the library's names, which are the same as the linked library's, from
        // serving libraries loaded later.
        library->handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library->handle_) {
            error = DlError(path + ": cannot be loaded");
            return nullptr;
        }
        if (!BindDriverFunctions(library->handle_, library->api_, error)) {
            error = path + " has " + error;
            return nullptr;
        }
        return library;
    }

    // The host library by its full path, as the program's own modules: a search by name would
    // depend on who calls dlopen (a sanitizer's interceptor has no run path) and on the
    // environment, and without the program's folder nothing is loaded.
    library->handle_ = OpenPrivateModule(kHostLibrary, error);
    if (!library->handle_) return nullptr;
    int32_t (*open)(const EncoderHostSettings*, char*, int32_t) = nullptr;
    int32_t (*lastCallLost)() = nullptr;
    if (!Bind(library->handle_, "EncoderHost_Open", open, error) ||
        !Bind(library->handle_, "EncoderHost_LastCallLost", lastCallLost, error) ||
        !BindDriverFunctions(library->handle_, library->api_, error)) {
        error = std::string(kHostLibrary) + " has " + error;
        return nullptr;
    }
    const std::string prefix = WinePrefixOf(dataDir);
    // The text fields borrow the storage of path, prefix and option, which must stay alive across
    // the open call.
    EncoderHostSettings settings{};
    settings.dllPath = path.c_str();
    settings.winePrefix = prefix.c_str();
    settings.comPort = option.PortNumber();
    settings.comDevice = option.ComDevice.c_str();
    settings.callSeconds = option.EncoderCallSeconds;
    settings.requiredFunctions = ENCODERHOST_FN_SERVER;
    settings.log = LogHostLine;
    settings.logContext = &log;
    settings.requireConfinement = option.RequireConfinement ? 1 : 0;
    // Starts as an empty text, so that error is well defined even if open fails without writing a
    // reason.
    char message[2048] = "";
    if (open(&settings, message, sizeof message) != 0) {
        error = message;
        return nullptr;
    }
    // Set only after a successful open, because the destructor calls EncoderHost_Close on the
    // strength of it.
    library->hostOpen_ = true;
    library->api_.LastCallLost = [lastCallLost] { return lastCallLost() != 0; };
    return library;
}

TEncoderLibrary::~TEncoderLibrary()
{
    // The bundled library has no handle, so there is nothing to release. For the host library,
    // close has to run before dlclose, which may unmap its code.
    if (!handle_) return;
    if (hostOpen_) {
        void (*close)() = nullptr;
        std::string ignored;
        if (Bind(handle_, "EncoderHost_Close", close, ignored)) close();
    }
    dlclose(handle_);
}
