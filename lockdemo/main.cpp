// lockdemo: the encoder demo window. The encoder library is bound while the program runs, so the
// window opens even when the library is missing.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <regex>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "DemoMessageBox.h"
#include "EncoderLibrary.h"
#include "Form1.h"
#include "WinePrefixFolder.h"

namespace {

constexpr const char* kUsage =
    "Usage: lockdemo [--dir DIR] [--library PATH] [--help] [--version]\n"
    "\n"
    "Finds the card encoder, opens its port, and reads, writes and clears guest cards by hand\n"
    "through the encoder library libqxlocksdk.so (looked for beside the program first).\n"
    "Run it as an ordinary user: a maker's encoder library should never be run as root.\n"
    "\n"
    "  --dir DIR       folder of \"AuthID.txt\", the hotel identifier typed in the window\n"
    "                  (default: the folder of the executable when it is writable and not\n"
    "                  an installed bin folder, else $XDG_STATE_HOME/lockdemo or\n"
    "                  ~/.local/state/lockdemo)\n"
    "  --library PATH  the encoder library to use instead: a Linux library (.so), or a\n"
    "                  Windows DLL (.dll) run by the encoder host under Wine, in the Wine\n"
    "                  prefix DIR/encoderhost-wine (made at its first use, which takes a\n"
    "                  minute; a finished DIR/wine of an older version is kept in use)\n"
    "  --help          show this text\n"
    "  --version       show the version\n";

enum class LibraryKind { Linux, WindowsDll, Unknown };

// By the file name's ending: "x.so" or "x.so.1.2" is a Linux library, "x.dll" (any case) a
// Windows one.
LibraryKind KindOf(const std::string& path)
{
    static const std::regex linuxName(R"(.+\.so(\.[0-9]+)*)");
    static const std::regex windowsName(R"(.+\.dll)", std::regex::icase);
    const std::string name = std::filesystem::path(path).filename().string();
    if (std::regex_match(name, linuxName)) return LibraryKind::Linux;
    if (std::regex_match(name, windowsName)) return LibraryKind::WindowsDll;
    return LibraryKind::Unknown;
}

std::string ExecutableFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
}

// The executable's folder when it is a deployment folder (writable, not an installed "bin"),
// else the per-user state folder, since an installed program must not write beside itself in
// /usr/bin (root could). Empty: none known.
std::string DefaultDataFolder()
{
    const std::string exeFolder = ExecutableFolder();
    const bool installed = std::filesystem::path(exeFolder).filename() == "bin";
    if (!installed && access(exeFolder.c_str(), W_OK | X_OK) == 0) return exeFolder;
    std::string folder;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/')
        folder = std::string(state) + "/lockdemo";
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        folder = std::string(home) + "/.local/state/lockdemo";
    if (folder.empty()) return folder;
    // The folder holds the hotel identifier: no more open than 0750, less the umask.
    std::filesystem::path made;
    for (const auto& part : std::filesystem::path(folder)) {
        made /= part;
        ::mkdir(made.c_str(), 0750);
    }
    std::cout << "lockdemo: data folder " << folder << std::endl;
    return folder;
}

// The picture compiled in from packaging/lockserver.svg, drawn at the usual icon sizes so that
// no image plugin is needed at run time.
QIcon ProgramIcon()
{
    QSvgRenderer renderer(QStringLiteral(":/lockserver.svg"));
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        renderer.render(&painter);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string dataDir;
    std::string library;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dataDir = argv[++i];
        } else if (arg.rfind("--dir=", 0) == 0) {
            dataDir = arg.substr(6);
        } else if ((arg == "--library" && i + 1 < argc) || arg.rfind("--library=", 0) == 0) {
            library = arg == "--library" ? argv[++i] : arg.substr(10);
            if (KindOf(library) == LibraryKind::Unknown) {
                std::cerr << "lockdemo: --library takes a Linux library (.so) or a Windows DLL "
                             "(.dll), not '"
                          << library << "'\n\n"
                          << kUsage;
                return 2;
            }
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "lockdemo " LOCKDEMO_VERSION "\n";
            return 0;
        } else {
            std::cerr << "lockdemo: unknown or incomplete argument '" << arg << "'\n\n" << kUsage;
            return 2;
        }
    }
    // A maker's library run as root may do anything to the machine, and so may whoever could
    // replace it. Only a warning: the demo still runs.
    if (!library.empty() && ::geteuid() == 0)
        std::cerr << "lockdemo: warning: running as root; a maker's encoder library should never be run "
                     "as root: run lockdemo as an ordinary user\n";
    if (dataDir.empty()) {
        dataDir = DefaultDataFolder();
        if (dataDir.empty()) {
            std::cerr << "lockdemo: no data folder: give --dir (HOME is not set)\n";
            return 1;
        }
    } else if (!std::filesystem::is_directory(dataDir)) {
        std::cerr << "lockdemo: '" << dataDir << "' is not a folder\n";
        return 1;
    }

    const std::string dataFolder = std::filesystem::absolute(dataDir).string();
    const std::string libraryPath = library.empty() ? "" : std::filesystem::absolute(library).string();

    QApplication app(argc, argv);
    DemoMessageBox::LoadQtTranslation(app);
    app.setWindowIcon(ProgramIcon());
    std::unique_ptr<Form1> form;
    if (library.empty()) {
        form = std::make_unique<Form1>(QString::fromStdString(dataFolder),
                                       EncoderLibrary::DefaultCandidates());
    } else if (KindOf(library) == LibraryKind::Linux) {
        form = std::make_unique<Form1>(QString::fromStdString(dataFolder),
                                       std::vector<std::string>{libraryPath});
    } else {
        form = std::make_unique<Form1>(
            QString::fromStdString(dataFolder),
            EncoderLibrary::WindowsDll{libraryPath, WinePrefixFolder(dataFolder),
                                       EncoderLibrary::HostCandidates()});
    }
    form->show();
    return app.exec();
}
