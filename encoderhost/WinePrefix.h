#pragma once
// The Wine prefix in which the encoder host runs: made once (quiet, no crash dialogs, no
// Mono or Gecko prompts), inside the same walls as the host (through the launcher), and
// marked ready only when complete. Once made it is only ever read: a host's writes go to a
// layer of its launcher's that is gone when the launcher ends, and nothing in it (its drives,
// ports, registry) is taken as a rule, path or command outside the walls.

#include <string>
#include <vector>

class WinePrefix {
public:
    // wineDir: the folder of Wine's loaders (wine64, wine) and wineserver; launcher: the
    // encoderhost-launcher program.
    WinePrefix(std::string folder, std::string wineDir, std::string launcher = "");

    static bool Ready(const std::string& folder);

    // Makes the prefix when it is not ready, in a folder that it makes and marks as ours before
    // Wine runs: an unfinished one of ours is made again; anything else at that place (a
    // folder or file that we did not make) is left alone, and this fails. Takes a while.
    bool Prepare(std::string& error) const;

    // The folder in which Wine's server keeps its socket (Wine takes it from TMPDIR).
    std::string ServerFolder() const { return folder_ + "/tmp"; }
    // Wine's server, or "" when this Wine has none beside its loaders.
    std::string Server() const;
    // The loader for a DLL of this many bits.
    std::string Loader(int bits) const;
    // What every Wine process gets: the prefix's variables, and of this process's environment
    // only what Wine needs (the locale, the time zone, an administrator's WINEDEBUG) and the
    // simulated encoder's folder. Nothing else: no service manager's socket or watchdog, no
    // database password.
    std::vector<std::string> Environment() const;

    const std::string& Folder() const { return folder_; }

private:
    std::string folder_;
    std::string wineDir_;
    std::string launcher_;
};
