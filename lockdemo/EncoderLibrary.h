#pragma once
// The encoder library, bound by name while the program runs: it is loaded at the first call and
// each function is looked up at its first use, so the window opens without the library and a
// missing library or function is reported when a button needs it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class EncoderLibrary {
public:
    static constexpr const char* kFileName = "libqxlocksdk.so";
    static constexpr const char* kHostFileName = "libencoderhost.so";

    // A hotel's Windows encoder DLL, run by the encoder host under Wine: libencoderhost.so
    // starts the host and serves the DLL's functions under their usual names.
    struct WindowsDll {
        std::string path;
        std::string winePrefix;  // made at the first load when missing, which takes a while
        std::vector<std::string> hostLibraries;  // libencoderhost.so, the first that loads
    };

    // Tries each candidate in turn; a bare file name goes through the system's search.
    explicit EncoderLibrary(std::vector<std::string> candidates);
    explicit EncoderLibrary(WindowsDll dll);
    ~EncoderLibrary();  // ends the encoder host, then unloads the library
    EncoderLibrary(const EncoderLibrary&) = delete;
    EncoderLibrary& operator=(const EncoderLibrary&) = delete;

    // The library beside the executable first, then in the installed private folder.
    static std::vector<std::string> DefaultCandidates();
    // libencoderhost.so beside the executable first, then in the installed private folder.
    static std::vector<std::string> HostCandidates();

    // The function `name` as type Fn, or null with `error` set when the library cannot be loaded
    // or has no such function.
    template <typename Fn>
    Fn Function(const char* name, std::string& error)
    {
        return reinterpret_cast<Fn>(Symbol(name, error));
    }

private:
    struct Unload {
        void operator()(void* handle) const;
    };
    using Handle = std::unique_ptr<void, Unload>;

    // `fileName` beside the executable and in the installed private folder, both absolute.
    static std::vector<std::string> OwnFolderCandidates(const char* fileName);
    void* Symbol(const char* name, std::string& error);
    bool Load(std::string& error);
    // Starts the encoder host for the DLL through the loaded libencoderhost.so.
    bool OpenHost(void* host, std::string& reason);

    std::string name_;  // the library's file name, for messages
    std::vector<std::string> candidates_;
    std::optional<WindowsDll> dll_;  // set: candidates_ are the host libraries
    Handle handle_;
    void (*closeHost_)() = nullptr;  // set while the host is open
    uint32_t hostFunctions_ = 0;     // the DLL's functions, as libencoderhost.so's bits
    std::map<std::string, void*> symbols_;
};
