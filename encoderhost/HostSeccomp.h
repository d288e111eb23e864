#pragma once
// A seccomp filter for the encoder host and everything it starts: sockets of no family but
// AF_UNIX (no UDP, TCP, netlink or raw packets, whatever the network namespace), no signal to
// a process group or to every process (kill with a pid of 0 or less), and none of the calls
// that change mounts, namespaces or the kernel's key rings. It holds on any kernel with seccomp
// (Debian 12's included), also where user namespaces are refused.

class HostSeccomp {
public:
    // In the process that is to be confined, after PR_SET_NO_NEW_PRIVS; inherited by every
    // process it starts. False (errno set) when the kernel refuses it.
    static bool Apply();
};
