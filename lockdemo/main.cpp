// lockdemo: the encoder demo window. The encoder library is bound while the program runs, so the
// window opens even when the library is missing.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "EncoderLibrary.h"
#include "Form1.h"

namespace {

constexpr const char* kUsage =
    "Usage: lockdemo [--dir DIR] [--help] [--version]\n"
    "\n"
    "Finds the card encoder, opens its port, and reads, writes and clears guest cards by hand\n"
    "through the encoder library libqxlocksdk.so (looked for beside the program first).\n"
    "\n"
    "  --dir DIR   folder of \"AuthID.txt\", the hotel identifier typed in the window\n"
    "              (default: the folder of the executable when it is writable and not\n"
    "              an installed bin folder, else $XDG_STATE_HOME/lockdemo or\n"
    "              ~/.local/state/lockdemo)\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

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
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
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
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc) {
            dataDir = argv[++i];
        } else if (arg.rfind("--dir=", 0) == 0) {
            dataDir = arg.substr(6);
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

    QApplication app(argc, argv);
    app.setWindowIcon(ProgramIcon());
    Form1 form(QString::fromStdString(std::filesystem::absolute(dataDir).string()),
               EncoderLibrary::DefaultCandidates());
    form.show();
    return app.exec();
}
