// lockserver: the entry. Builds the process-wide objects in start-up order, runs the door-lock
// interface with its window (or headless until SIGINT/SIGTERM), and releases them in reverse.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "gui/OptionFormUnit.h"
#include "doorlock/OptionUnit.h"
#include "doorlock/QXLOCKSDK.h"
#include "doorlockservice/DoorlockMessageHandlerUnit.h"
#include "doorlockservice/DoorlockRecordManagerUnit.h"
#include "net/TcpListener.h"
#include "platform/Paths.h"
#include "service/LogFileUnit.h"
#include "gui/MainFormUnit.h"
#include "service/ServerContext.h"
#include "service/SysOptionUnit.h"

namespace {

constexpr const char* kUsage =
    "Usage: lockserver [--headless] [--dir DIR] [--init-db] [--help] [--version]\n"
    "\n"
    "Serves the hotel front desk's door-lock requests (one XML request per TCP connection)\n"
    "through the card encoder.\n"
    "\n"
    "  --headless  run without a window; the start and stop lines go to standard output,\n"
    "              SIGINT or SIGTERM stops the service\n"
    "  --dir DIR   data folder holding \"Option.ini\", \"Client.db\" and the daily logs\n"
    "              (default: the folder of the executable)\n"
    "  --init-db   create \"Client.db\" in the data folder when it is absent, then exit;\n"
    "              an existing file is never touched\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

struct Options {
    bool headless = false;
    bool initDb = false;
    std::string dataDir;
};

// Returns nothing and sets the exit code when the program should stop right away.
std::optional<Options> ParseArguments(int argc, char** argv, int& exitCode)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--headless") {
            options.headless = true;
        } else if (arg == "--init-db") {
            options.initDb = true;
        } else if (arg == "--dir" && i + 1 < argc) {
            options.dataDir = argv[++i];
        } else if (arg.rfind("--dir=", 0) == 0) {
            options.dataDir = arg.substr(6);
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            exitCode = 0;
            return std::nullopt;
        } else if (arg == "--version") {
            std::cout << "lockserver " LOCKSERVER_VERSION "\n";
            exitCode = 0;
            return std::nullopt;
        } else {
            std::cerr << "lockserver: unknown or incomplete argument '" << arg << "'\n\n" << kUsage;
            exitCode = 2;
            return std::nullopt;
        }
    }
    if (options.dataDir.empty()) {
        options.dataDir = ExecutableFolder();
    } else {
        std::error_code ec;
        std::filesystem::create_directories(options.dataDir, ec);
        if (!std::filesystem::is_directory(options.dataDir)) {
            std::cerr << "lockserver: data folder '" << options.dataDir << "' cannot be created\n";
            exitCode = 1;
            return std::nullopt;
        }
        options.dataDir = WithTrailingSlash(std::filesystem::absolute(options.dataDir).string());
    }
    return options;
}

int InitDatabase(const std::string& dataDir)
{
    std::string path = dataDir + "Client.db";
    bool existed = std::filesystem::exists(path);
    std::string error = TDoorlockRecordManager::CreateDatabase(path);
    if (!error.empty()) {
        std::cerr << "lockserver: cannot create " << path << ": " << error << "\n";
        return 1;
    }
    std::cout << (existed ? "Kept existing " : "Created ") << path << "\n";
    return 0;
}

const char* StartLine(InterfaceKind kind)
{
    switch (kind) {
    case InterfaceKind::Police: return "公安接口监听服务器已经启动...";
    case InterfaceKind::Member: return "会员卡接口监听服务器已经启动...";
    default: return "门锁接口监听服务器已经启动...";
    }
}

// The window-less form of the main window's life: start the listener, serve until a stop
// signal, stop the listener. Signals were blocked before any thread started.
void RunHeadless(ServerContext& context, const TcpListener::Serve& serve, const sigset_t& stopSignals)
{
    TcpListener listener(serve);
    std::cout << StartLine(context.Kind) << std::endl;
    try {
        listener.Start(context.SysOption->DoorlockPortNo);
    } catch (const std::exception& e) {
        // The standard error display of a program without a window.
        std::cerr << e.what() << std::endl;
    }
    int signal = 0;
    sigwait(&stopSignals, &signal);
    listener.Stop();
    std::cout << "接口监听服务器已经停止。" << std::endl;
}

}  // namespace

int main(int argc, char** argv)
{
    int exitCode = 0;
    std::optional<Options> options = ParseArguments(argc, argv, exitCode);
    if (!options) return exitCode;
    if (options->initDb) return InitDatabase(options->dataDir);

    // Stop signals are taken by sigwait in headless mode; block them before any thread exists
    // so that every thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    if (options->headless) pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that goes away while we answer must not end the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string iniPath = options->dataDir + "Option.ini";

    // 1. Driver settings.
    TOption option(iniPath);
    option.Load();
    // 2. Daily log, its name fixed by today's date.
    auto log = std::make_unique<TLogFile>(TLogFile::DailyFileName(options->dataDir, TDateTime::Now()));
    // 3. System settings.
    TSysOption sysOption(iniPath);
    sysOption.Load();
    // 4. Record store; a failure is logged and start-up goes on.
    auto store = std::make_unique<TDoorlockRecordManager>(*log);
    store->Open(options->dataDir + "Client.db");

    ServerContext context;
    context.Kind = InterfaceKind::Doorlock;
    context.Option = &option;
    context.Log = log.get();
    context.SysOption = &sysOption;
    context.RecordStore = store.get();

    TcpListener::Serve serve = [&context](RequestConnection& connection, const std::string& text) {
        TDoorlockMessageHandler handler(context);
        handler.HandleRequest(connection, text);
    };

    {
        std::unique_ptr<QApplication> app;
        if (!options->headless) app = std::make_unique<QApplication>(argc, argv);

        // 5. The encoder driver opens the encoder's port; the outcome is only logged.
        auto driver = std::make_unique<TQXLOCKSDK>(option, *log);
        if (app) {
            driver->SetOptionsDialog([&option] {
                TOptionForm form(option);
                form.exec();
            });
        }
        driver->OpenPort();

        // 6. The door-lock interface: the driver becomes the current device, the window runs.
        context.CurrentDoorlock = driver.get();
        if (app) {
            auto form = std::make_unique<TMainForm>(context, serve);
            form->show();
            app->exec();
        } else {
            RunHeadless(context, serve, stopSignals);
        }

        // 7. and 8. Close the port and free the driver. The listener has stopped and every
        // handler has finished, so nothing else uses the driver now.
        driver->ClosePort();
        driver.reset();
    }

    // 9. and 10. The record store, then the log.
    store.reset();
    log.reset();
    return 0;
}
