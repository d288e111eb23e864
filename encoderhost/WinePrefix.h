#pragma once
// The Wine prefix in which the encoder host runs: made once (quiet, no crash dialogs, no
// Mono or Gecko prompts), marked ready only when complete, and with the encoder's serial port
// mapped to its Linux device.

#include <string>
#include <vector>

class WinePrefix {
public:
    // wineDir: the folder of Wine's loaders (wine64, wine) and wineserver.
    WinePrefix(std::string folder, std::string wineDir);

    static bool Ready(const std::string& folder);

    // Makes the prefix when it is not ready, in a folder that it makes and marks as ours before
    // Wine runs: an unfinished one of ours is made again; anything else at that place (a
    // folder or file that we did not make) is left alone, and this fails. Takes a while.
    bool Prepare(std::string& error) const;
    // Maps COM<port> to device, in Wine's registry (its device manager would otherwise map
    // detected serial ports itself) and in dosdevices/ at once.
    bool MapComPort(int port, const std::string& device, std::string& error) const;

    // The loader for a DLL of this many bits.
    std::string Loader(int bits) const;
    // This process's environment with the prefix's variables: what every Wine process gets.
    std::vector<std::string> Environment() const;

    const std::string& Folder() const { return folder_; }

private:
    // Runs the loader with args in the prefix, within seconds.
    bool RunWine(const std::vector<std::string>& args, int seconds, std::string& error) const;
    // Waits for the prefix's wineserver to end, so that the registry is on disk.
    bool WaitForServer(int seconds, std::string& error) const;

    std::string folder_;
    std::string wineDir_;
};
