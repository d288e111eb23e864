// lockserver: the entry. Builds the process-wide objects in start-up order, runs the process's
// interface kind with its window (or headless until a stop signal), and releases them in reverse.

#include <getopt.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "app/InterfaceKindTableUnit.h"
#include "app/WindowModuleUnit.h"
#include "doorlock/OptionUnit.h"
#include "doorlockservice/DoorlockRecordStoreUnit.h"
#include "platform/FileIo.h"
#include "platform/Paths.h"
#include "service/InterfaceServiceUnit.h"
#include "service/LinkStatusUnit.h"
#include "service/LogFileUnit.h"
#include "service/ServiceNotifierUnit.h"
#include "service/SysOptionUnit.h"

namespace {

constexpr const char* kUsage =
    "Usage: lockserver [--headless] [--dir DIR] [--kind door|police|member] [--init-db] [--help] [--version]\n"
    "\n"
    "Serves the hotel front desk's requests (one XML request per TCP connection): door-lock\n"
    "cards through the card encoder, police guest records, or member cards.\n"
    "\n"
    "  --headless  run without a window; the start and stop lines go to standard output,\n"
    "              SIGINT, SIGTERM or SIGHUP stops the service; a port that cannot be\n"
    "              bound ends it with exit status 1\n"
    "  --dir DIR   data folder holding \"Option.ini\", \"Client.db\" and the daily logs\n"
    "              (default: the folder of the executable when it is writable and not\n"
    "              an installed bin folder, else $XDG_STATE_HOME/lockserver or\n"
    "              ~/.local/state/lockserver)\n"
    "  --kind KIND\n"
    "              the interface to serve: door (default, port DoorlockPortNo 8886),\n"
    "              police (PolicePortNo 8885) or member (MemberPortNo 8883)\n"
    "  --init-db   create the card record store, then exit: \"Client.db\" in the data\n"
    "              folder when it is absent (an existing file is never touched), or the\n"
    "              tables missing from the PostgreSQL database that the setting\n"
    "              RecordStore names (existing tables and data are kept)\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

struct Options {
    bool headless = false;
    bool initDb = false;
    InterfaceKind kind = InterfaceKind::Doorlock;
    std::string dataDir;
};

// Without --dir: the executable's folder when it is a deployment folder (writable, not an
// installed "bin"), else the per-user state folder, since an installed program must not write
// beside itself in /usr/bin. The second case is announced, so that nobody has to guess where
// the files went. An unknown executable folder is never taken to be the current one.
std::string DefaultDataFolder()
{
    const std::string exeFolder = ExecutableFolder();
    if (!exeFolder.empty() && IsWritableFolder(exeFolder) && !IsInstalledProgramFolder(exeFolder))
        return exeFolder;
    const std::string stateFolder = UserStateFolder("lockserver");
    if (!stateFolder.empty()) std::cout << "lockserver: data folder " << stateFolder << std::endl;
    return stateFolder;
}

// Returns nothing and sets the exit code when the program should stop right away.
std::optional<Options> ParseArguments(int argc, char** argv, int& exitCode)
{
    enum { kHeadless = 1, kInitDb, kDir, kKind, kHelp, kVersion };
    static const option kLongOptions[] = {
        {"headless", no_argument, nullptr, kHeadless}, {"init-db", no_argument, nullptr, kInitDb},
        {"dir", required_argument, nullptr, kDir},     {"kind", required_argument, nullptr, kKind},
        {"help", no_argument, nullptr, kHelp},         {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0}};
    Options options;
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "+h", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case kHeadless: options.headless = true; break;
        case kInitDb: options.initDb = true; break;
        case kDir: options.dataDir = optarg; break;
        case kKind: {
            std::optional<InterfaceKind> kind = ParseInterfaceKind(optarg);
            if (!kind) {
                std::cerr << "lockserver: unknown interface kind '" << optarg
                          << "' (door, police or member)\n";
                exitCode = 2;
                return std::nullopt;
            }
            options.kind = *kind;
            break;
        }
        case 'h':
        case kHelp: std::cout << kUsage; exitCode = 0; return std::nullopt;
        case kVersion: std::cout << "lockserver " LOCKSERVER_VERSION "\n"; exitCode = 0; return std::nullopt;
        default:
            std::cerr << "lockserver: unknown or incomplete argument '" << argv[optind - 1]
                      << "'\n\n" << kUsage;
            exitCode = 2;
            return std::nullopt;
        }
    }
    if (optind < argc) {
        std::cerr << "lockserver: unexpected argument '" << argv[optind] << "'\n\n" << kUsage;
        exitCode = 2;
        return std::nullopt;
    }
    if (options.dataDir.empty()) options.dataDir = DefaultDataFolder();
    if (options.dataDir.empty()) {
        std::cerr << "lockserver: no data folder: give --dir (HOME is not set)\n";
        exitCode = 1;
        return std::nullopt;
    }
    // The data folder holds passwords and the records: no world access.
    if (!CreateFolders(options.dataDir, 0750)) {
        std::cerr << "lockserver: data folder '" << options.dataDir << "' cannot be created\n";
        exitCode = 1;
        return std::nullopt;
    }
    options.dataDir = WithTrailingSlash(std::filesystem::absolute(options.dataDir).string());
    return options;
}

int InitDatabase(const std::string& dataDir)
{
    TSysOption sysOption(dataDir + "Option.ini");
    sysOption.Load();
    // A connection string cut at the settings reader's limit may have lost what came last (its
    // sslmode, say): the tables must not go elsewhere or less safely than the setting says.
    if (sysOption.RecordStoreCut) {
        std::cerr << "lockserver: " << TSysOption::CutValueLine("RecordStore", "it is not used") << "\n";
        return 1;
    }
    std::string where;
    const bool existed = sysOption.RecordStore.empty() &&
                         std::filesystem::exists(dataDir + "Client.db");
    std::string error = CreateRecordStoreSchema(sysOption.RecordStore, dataDir, where);
    if (!error.empty()) {
        std::cerr << "lockserver: cannot create " << where << ": " << error << "\n";
        return 1;
    }
    if (!sysOption.RecordStore.empty())
        std::cout << "Tables ready in " << where << "\n";
    else
        std::cout << (existed ? "Kept existing " : "Created ") << where << "\n";
    return 0;
}

// Without a window, the lines go to standard output and a bind error to standard error.
class ConsoleObserver : public IServiceObserver {
public:
    void ShowLine(const std::string& line) override { std::cout << line << std::endl; }
    void ShowBindError(const std::string& error) override { std::cerr << error << std::endl; }
};

// Headless, the start line alone would leave the operator guessing where the service listens,
// for whom, and where its files are: "listening on 0.0.0.0:8886 (clients: everyone), data
// folder /var/lib/lockserver/".
std::string ListeningLine(int port, const TSysOption& sysOption, const std::string& dataDir)
{
    std::string address = sysOption.ListenAddress.empty() ? "0.0.0.0" : sysOption.ListenAddress;
    if (address.find(':') != std::string::npos) address = "[" + address + "]";
    const std::string clients = sysOption.AllowedClientsCut       ? "nobody"
                                : sysOption.AllowedClients.empty() ? "everyone"
                                                                   : sysOption.AllowedClients;
    return "lockserver: listening on " + address + ":" + std::to_string(port) + " (clients: " +
           clients + "), data folder " + dataDir;
}

// The window-less form of the main window's life: start the service, serve until a stop
// signal, tell the kind (stopping), stop it. Signals were blocked before any thread started.
// Returns the exit code: a service manager must see a port that cannot be bound as a failure.
int RunHeadless(const ProcessParts& process, TcpListener::Serve serve, bool neverBlocks,
                const sigset_t& stopSignals, const std::function<void()>& stopping,
                TLinkStatus* link)
{
    ConsoleObserver console;
    TInterfaceService service(process.Kind, process.SysOption, std::move(serve), &process.Log,
                              neverBlocks);
    // Under systemd: ready only once the port listens, pings while its I/O thread still turns.
    TServiceNotifier notifier(TServiceNotifier::SocketFromEnvironment(),
                              TServiceNotifier::WatchdogFromEnvironment());
    if (!service.Start(console)) return 1;
    std::cout << ListeningLine(service.Port(), process.SysOption, process.DataDir) << std::endl;
    const std::string listening = "listening on port " + std::to_string(service.Port());
    // Alive means a round trip through the listener's I/O thread, not merely a listening port.
    notifier.Ready(listening,
                   [&service, within = notifier.AliveWithin()] { return service.Responsive(within); });
    // The link's state at each change: on standard output and in the service manager's status.
    int linkWatch = 0;
    if (link)
        linkWatch = link->Watch([&notifier, &listening](const std::string& text) {
            std::cout << text << std::endl;
            notifier.Send("STATUS=" + listening + "; " + text);
        });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    notifier.Stopping();
    stopping();
    service.Stop();
    if (link) link->Unwatch(linkWatch);
    return 0;
}

// Every connection holds a descriptor; the usual soft limit of 1,024 would end service after
// about a thousand idle clients. Only the hard limit is the administrator's word.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::cerr << "lockserver: cannot raise the open-file limit to " << limit.rlim_max << "\n";
}

}  // namespace

int main(int argc, char** argv)
{
    int exitCode = 0;
    std::optional<Options> options = ParseArguments(argc, argv, exitCode);
    if (!options) return exitCode;
    if (options->initDb) return InitDatabase(options->dataDir);
    // Not dumpable: no other process of this user (an encoder library's host among them) may
    // trace this one or open its memory through /proc; and no core file holds its secrets.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    // Stop signals are taken by sigwait (headless) or a signalfd (window); block them before
    // any thread exists so that every thread inherits the mask. A hang-up stops the service
    // too; with the window it keeps its default.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (options->headless) sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away while we answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();

    const std::string iniPath = options->dataDir + "Option.ini";

    // 1. Driver settings.
    TOption option(iniPath);
    option.Load();
    // 2. Daily log, its name fixed by today's date.
    auto log = std::make_unique<TLogFile>(TLogFile::DailyFileName(options->dataDir, TDateTime::Now()));
    // 3. System settings.
    TSysOption sysOption(iniPath);
    sysOption.Load();
    log->KeepDays(sysOption.LogKeepDays);

    {
        // The window part, with its application object, only when a window is wanted.
        std::unique_ptr<TWindowModule> module;
        std::unique_ptr<ILockWindow> window;
        if (!options->headless) {
            std::string error;
            module = TWindowModule::Load(error);
            if (!module) {
                std::cerr << "lockserver: cannot load the window part (" << error
                          << "); --headless runs without it" << std::endl;
                return 1;
            }
            window = module->CreateWindow(&argc, argv);
        }
        const ProcessParts process{options->kind, options->dataDir, iniPath, option,
                                   sysOption,     *log,             window.get()};

        // 4. and 5. The kind's record store and devices: the door-lock kind opens the store
        // (a failure is logged and start-up goes on), loads the encoder library and opens the
        // encoder's port (the outcome is only logged); the police and member kinds install the
        // device that "Option.ini" names, if any.
        std::unique_ptr<TKindParts> parts = InterfaceKindRowOf(options->kind).Build(process);
        if (!parts) return 1;

        // 6. The interface runs: the window (or the headless service) serves until it is
        // closed (or stopped).
        TcpListener::Serve serve = parts->Handler();
        const bool neverBlocks = parts->HandlerNeverBlocks();
        const std::function<void()> stopping = [&parts] { parts->Stopping(); };
        if (window) {
            exitCode = window->Run(options->kind, sysOption, *log, serve, neverBlocks,
                                   [&parts](IKindVisitor& visitor) { parts->Visit(visitor); },
                                   stopSignals, stopping);
        } else {
            exitCode = RunHeadless(process, serve, neverBlocks, stopSignals, stopping,
                                   parts->LinkStatus());
        }

        // 7. to 9. The listener has stopped; the kind closes the encoder's port and frees its
        // devices, then its record store.
        parts.reset();
    }

    // 10. The log.
    log.reset();
    return exitCode;
}
