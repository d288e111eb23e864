#pragma once
// One Wine prefix per build and host width, made for every test (making one takes about twenty
// seconds), and a copy of it for each test: every encoder host runs with a Wine server of its
// own, in its own confinement, which the next host's start ends, so tests running side by side
// cannot share one prefix. A copy is made of hard links (Wine's own files at the top, which it
// rewrites, are copied) and takes a few milliseconds.
//
// The cases of the 32-bit encoder host run only in the 32-bit stage (scripts/test-wine32.sh),
// which sets LOCKSERVER_TEST_WINE32=1 where Wine's 32-bit loader runs: on a kernel without
// 32-bit support, through qemu-user in a private namespace. Elsewhere they are skipped.

#include <sys/types.h>

#include <string>

#include <gtest/gtest.h>

// Why the cases of a host of this many bits do not run here, or "" when they do.
std::string WineHostOff(int bits);

// A copy of the build's prefix for hosts of this many bits, as folder/encoderhost-wine. The
// build's prefix is made on first use under a file lock (tests run in parallel); the 32-bit
// one is a WoW64 prefix, made where the 32-bit loader runs (it is checked first). Fails the
// calling test (gtest failure) and returns "" when it cannot be made.
std::string SharedWinePrefix(const std::string& folder, int bits = 64);

// Puts a copy of the build's prefix in a data folder ("encoderhost-wine"), so that the program
// under test finds a ready prefix there. Returns why it could not, or "".
std::string LinkSharedWinePrefix(const std::string& dataFolder, int bits = 64);

// The folder of the Windows builds for one architecture: QXLOCKSDK.dll and the test DLLs.
std::string WindowsDllFolder(int bits);

// True for the command line (/proc/PID/cmdline) of an encoder host of either width: Wine's
// loader with encoderhost64.exe or encoderhost32.exe, also as qemu-i386 runs it.
bool IsEncoderHostCommandLine(const std::string& cmdline);

// True once a killed host has ended (gone, or a zombie that its parent can reap), not merely
// on its way out: its first thread is a zombie before the others have ended, and qemu-user
// runs the 32-bit host's threads as threads of its own.
bool HostHasEnded(pid_t pid);

// The host widths of the cases parameterized by them, and their names ("Dll64", "Dll32"): the
// 32-bit stage selects its cases by the name's ending.
inline const auto kHostBits = ::testing::Values(64, 32);
inline std::string HostBitsName(const ::testing::TestParamInfo<int>& info)
{
    return "Dll" + std::to_string(info.param);
}
