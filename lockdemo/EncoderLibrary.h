#pragma once
// The encoder library, bound by name while the program runs: it is loaded at the first call and
// each function is looked up at its first use, so the window opens without the library and a
// missing library or function is reported when a button needs it.

#include <map>
#include <string>
#include <vector>

class EncoderLibrary {
public:
    static constexpr const char* kFileName = "libqxlocksdk.so";

    // Tries each candidate in turn; a bare file name goes through the system's search.
    explicit EncoderLibrary(std::vector<std::string> candidates);
    ~EncoderLibrary();  // unloads the library
    EncoderLibrary(const EncoderLibrary&) = delete;
    EncoderLibrary& operator=(const EncoderLibrary&) = delete;

    // The library beside the executable first, then the system's search.
    static std::vector<std::string> DefaultCandidates();

    // The function `name` as type Fn, or null with `error` set when the library cannot be loaded
    // or has no such function.
    template <typename Fn>
    Fn Function(const char* name, std::string& error)
    {
        return reinterpret_cast<Fn>(Symbol(name, error));
    }

private:
    void* Symbol(const char* name, std::string& error);
    bool Load(std::string& error);

    std::vector<std::string> candidates_;
    void* handle_ = nullptr;
    std::map<std::string, void*> symbols_;
};
