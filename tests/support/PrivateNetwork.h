#pragma once
// A network namespace of the test process's own, whose loopback a test may take down to make a
// peer on 127.0.0.1 vanish mid-conversation: packets are then silently lost, as when a host
// is switched off, instead of being refused.

#include <string>

namespace PrivateNetwork {
// Moves the calling thread (and the threads and processes it starts later) into a new network
// namespace with its loopback up. Call it before anything else starts. Returns "" or why not
// (it needs root, or CAP_SYS_ADMIN and CAP_NET_ADMIN).
std::string Enter();
// Takes the loopback down or brings it up again; returns "" or why not.
std::string SetLoopback(bool up);
}  // namespace PrivateNetwork
