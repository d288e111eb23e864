// "Option.ini" of any content: reading never fails, and a key written is read back as written
// while the other keys keep their values.

#include <unistd.h>

#include <cstdio>

#include "fuzz/FuzzSupport.h"
#include "platform/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = [] {
        // Memory-backed where there is one: every write is flushed to disk.
        char name[] = "/dev/shm/inifuzz.XXXXXX";
        int fd = ::mkstemp(name);
        ::close(fd);
        return std::string(name);
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    IniFile ini(path);
    const std::string before = ini.ReadString("DoorlockOption", "HotelId", "<none>");
    const std::string port = ini.ReadString("SysOption", "DoorlockPortNo", "<none>");
    int32_t number = 0;
    IniFile::ParseInteger(port, number);
    ini.ReadInteger("SysOption", "DoorlockPortNo", 8886);
    ini.ReadBool("DoorlockOption", "UseNativeDoorlockDb", false);

    try {
        ini.WriteString("DoorlockOption", "PortName", "COM3");
    } catch (const std::exception&) {
        return 0;  // a file that cannot be written is refused, as it should be
    }
    if (ini.ReadString("DoorlockOption", "PortName", "") != "COM3") std::abort();
    if (ini.ReadString("DoorlockOption", "HotelId", "<none>") != before) std::abort();
    if (ini.ReadString("SysOption", "DoorlockPortNo", "<none>") != port) std::abort();
    return 0;
}
