#pragma once
// The encoder library that the driver works through, as the setting EncoderLibrary names it:
// empty, the bundled simulated library (linked into the program); a Linux library (.so),
// loaded by path; a maker's Windows DLL (.dll), run in the encoder host under Wine through
// libencoderhost.so, with the Wine prefix "encoderhost-wine" in the data folder (or an older
// installation's finished prefix "wine", which is kept in use).

#include <memory>
#include <optional>
#include <string>

#include "doorlock/QXLOCKSDK.h"

class TOption;
class TLogFile;

class TEncoderLibrary {
public:
    enum class Kind { Bundled, Linux, Windows };

    // Nothing with error set when the setting names neither a .so nor a .dll.
    static std::optional<Kind> KindOf(const std::string& setting, std::string& error);
    // The library's path: a relative one is taken from the data folder.
    static std::string PathOf(const std::string& setting, const std::string& dataDir);
    static std::string WinePrefixOf(const std::string& dataDir);
    // True when loading will make the Wine prefix first, which takes a while.
    static bool MakesWinePrefix(const TOption& option, const std::string& dataDir);

    // Loads the library and binds its functions; nothing with error set when it cannot: a
    // missing file or function, no Wine, no encoder host. The host's own events (a call past
    // its deadline, a crash) go to the log.
    static std::unique_ptr<TEncoderLibrary> Load(const TOption& option, const std::string& dataDir,
                                                 TLogFile& log, std::string& error);
    ~TEncoderLibrary();
    TEncoderLibrary(const TEncoderLibrary&) = delete;
    TEncoderLibrary& operator=(const TEncoderLibrary&) = delete;

    const QxLockApi& Api() const { return api_; }

private:
    TEncoderLibrary() = default;

    void* handle_ = nullptr;
    bool hostOpen_ = false;
    QxLockApi api_;
};
