#pragma once
// Whether a user could replace a file. A program that loads code from a file must not take one
// that the user it runs as could swap: a break-in as that user would then stay in the program
// for good, and in whoever loads that file later (root included).

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// A user as the file permissions see it.
struct FileUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups
    // This process's own identity: the kernel's access check is asked too, for what the mode
    // bits do not show (access control lists).
    bool self = false;

    // This process's effective user, group and supplementary groups.
    static FileUser Effective();
};

// Why `user` could replace the file at `path`, naming the part of the path that lets it; nothing
// when it could not. Every part of the absolute path counts, and of the path with its symbolic
// links resolved: the file or a folder above it that the user owns or may write. A folder with
// the sticky bit (/tmp) lets the user replace only its own entries: it counts when the entry
// below it on the path is the user's.
std::optional<std::string> WhyUserCouldReplace(const std::string& path, const FileUser& user);
