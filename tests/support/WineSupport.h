#pragma once
// One Wine prefix for every test of a build: making one takes about twenty seconds, so the
// tests share it (Wine runs several programs in one prefix side by side).

#include <string>

// The shared prefix, made on first use under a file lock (tests run in parallel). Fails the
// calling test (gtest fatal failure) and returns "" when it cannot be made.
std::string SharedWinePrefix();

// Points a data folder's prefix ("encoderhost-wine") at the shared prefix, so that the program
// under test finds a ready prefix there. Returns why it could not, or "".
std::string LinkSharedWinePrefix(const std::string& dataFolder);

// The folder of the Windows builds for one architecture: QXLOCKSDK.dll and the test DLLs.
std::string WindowsDllFolder(int bits);
