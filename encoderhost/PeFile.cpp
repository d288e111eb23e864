/*
 * Tells a DLL's bitness from its headers alone, reading the DOS header, then the PE header it
 * points to. Each failure returns 0 with the reason in error.
 */
#include "PeFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace {

bool ReadAt(std::ifstream& in, std::streamoff offset, void* data, std::streamsize size)
{
    in.seekg(offset);
    in.read(static_cast<char*>(data), size);
    return in.gcount() == size;
}

uint32_t Little(const uint8_t* p, int bytes)
{
    // Goes from the last byte down, so 4C 01 gives 0x014C on a machine of either byte order.
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

int DllBits(const std::string& path, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be opened: " + std::strerror(errno);
        return 0;
    }
    uint8_t dos[64];
    uint8_t pe[24];  // signature and file header
    // The order matters: the offset at 0x3C is used only once the DOS header was read in full and
    // begins with MZ.
    if (!ReadAt(in, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z' ||
        !ReadAt(in, Little(dos + 0x3C, 4), pe, sizeof pe) || pe[0] != 'P' || pe[1] != 'E' ||
        pe[2] != 0 || pe[3] != 0) {
        error = path + ": not a Windows DLL (no PE header)";
        return 0;
    }
    const uint32_t machine = Little(pe + 4, 2);
    const uint32_t characteristics = Little(pe + 22, 2);
    // 0x2000 is the PE flag that marks a DLL.
    if (!(characteristics & 0x2000)) {
        error = path + ": a Windows program, not a DLL";
        return 0;
    }
    if (machine == 0x014C) return 32;
    if (machine == 0x8664) return 64;
    error = path + ": a DLL for another processor (machine 0x" + [&] {
        const char* digits = "0123456789ABCDEF";
        std::string hex;
        // Four digits cover the 16-bit field: 0xAA64 is written as AA64.
        for (int shift = 12; shift >= 0; shift -= 4) hex += digits[(machine >> shift) & 0xF];
        return hex;
    }() + ")";
    return 0;
}
