#pragma once
// One Wine prefix made for every test of a build (making one takes about twenty seconds), and
// a copy of it for each test: every encoder host runs with a Wine server of its own, which the
// next host's start ends, so tests running side by side cannot share one prefix. A copy is
// made of hard links (the prefix's registry files, which Wine rewrites, are copied) and
// takes a few milliseconds.

#include <string>

// A copy of the build's prefix, in the folder given; the build's prefix is made on first use
// under a file lock (tests run in parallel). Fails the calling test (gtest fatal failure) and
// returns "" when it cannot be made.
std::string SharedWinePrefix(const std::string& folder);

// Puts a copy of the build's prefix in a data folder ("encoderhost-wine"), so that the program
// under test finds a ready prefix there. Returns why it could not, or "".
std::string LinkSharedWinePrefix(const std::string& dataFolder);

// The folder of the Windows builds for one architecture: QXLOCKSDK.dll and the test DLLs.
std::string WindowsDllFolder(int bits);
