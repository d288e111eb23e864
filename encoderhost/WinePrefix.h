#pragma once
// The Wine prefix in which the encoder host runs: made once (quiet, no crash dialogs, no
// Mono or Gecko prompts), marked ready only when complete, and with the encoder's serial port
// mapped to its Linux device.

#include <string>
#include <vector>

#include "ChildProcess.h"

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

    // Leaves the prefix without a drive for the Linux root (a fresh prefix maps Z: to "/"):
    // what the host may reach is named one path at a time. False with error set when a link
    // could not be removed.
    bool RemoveRootDrive(std::string& error) const;
    // The Linux devices that the prefix's COM ports lead to.
    std::vector<std::string> ComDevices() const;
    // The folder in which Wine's server keeps its socket (Wine takes it from TMPDIR), made when
    // missing: inside the prefix, so that a confined host needs nothing of /tmp.
    std::string ServerFolder() const { return folder_ + "/tmp"; }

    // Ends the prefix's Wine server and every program it serves, if one runs, and waits for it
    // until the deadline, or until abandonFd (if not -1) is readable. A host starts its own
    // server in its own confinement: Wine's server signals and opens files for the programs it
    // serves, which it cannot do across the walls of another host's confinement. True when no
    // server of the prefix is left.
    bool EndServer(ChildProcess::Clock::time_point deadline, int abandonFd, std::string& error) const;

    // The loader for a DLL of this many bits.
    std::string Loader(int bits) const;
    // This process's environment with the prefix's variables: what every Wine process gets.
    std::vector<std::string> Environment() const;

    const std::string& Folder() const { return folder_; }

private:
    // Runs the loader with args in the prefix, within seconds.
    bool RunWine(const std::vector<std::string>& args, int seconds, std::string& error) const;
    bool MakeServerFolder(std::string& error) const;
    // Waits for the prefix's wineserver to end, so that the registry is on disk.
    bool WaitForServer(int seconds, std::string& error) const;

    std::string folder_;
    std::string wineDir_;
};
