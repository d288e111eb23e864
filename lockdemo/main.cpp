// lockdemo: the encoder demo window. The encoder library is bound while the program runs, so the
// window opens even when the library is missing.

#include <filesystem>
#include <iostream>
#include <string>

#include <QApplication>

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
    "              (default: the folder of the executable)\n"
    "  --help      show this text\n"
    "  --version   show the version\n";

std::string ExecutableFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : exe.parent_path().string();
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
        dataDir = ExecutableFolder();
    } else if (!std::filesystem::is_directory(dataDir)) {
        std::cerr << "lockdemo: '" << dataDir << "' is not a folder\n";
        return 1;
    }

    QApplication app(argc, argv);
    Form1 form(QString::fromStdString(std::filesystem::absolute(dataDir).string()),
               EncoderLibrary::DefaultCandidates());
    form.show();
    return app.exec();
}
