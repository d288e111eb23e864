#include "platform/ReplaceableFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

bool InGroup(gid_t gid, const FileUser& user)
{
    return gid == user.gid || std::find(user.groups.begin(), user.groups.end(), gid) != user.groups.end();
}

// As the kernel decides: by the owner's bits for the owner, else by the group's for a member
// of the entry's group, else by the others'; the first class that fits decides alone.
bool WritableByMode(const struct stat& st, const FileUser& user)
{
    if (st.st_uid == user.uid) return (st.st_mode & S_IWUSR) != 0;
    if (InGroup(st.st_gid, user)) return (st.st_mode & S_IWGRP) != 0;
    return (st.st_mode & S_IWOTH) != 0;
}

std::string Attributes(const struct stat& st)
{
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777u);
    return std::string("mode ") + mode + ", owner " + std::to_string(st.st_uid) + ", group " +
           std::to_string(st.st_gid);
}

// Why the user could replace what the absolute path leads to, walking it part by part as the
// kernel does; a part that cannot be looked at ends the walk, as nothing beyond it is reached.
std::optional<std::string> WhyAlong(const std::filesystem::path& path, const FileUser& user)
{
    std::filesystem::path walked;
    std::string stickyFolder;  // the part before, when it is a sticky folder the user may write
    for (const std::filesystem::path& part : path) {
        walked /= part;
        struct stat st{};
        if (::lstat(walked.c_str(), &st) != 0) return std::nullopt;
        if (!stickyFolder.empty() && st.st_uid == user.uid)
            return "the folder " + stickyFolder +
                   " is writable by that user and has the sticky bit, and its entry " + walked.string() +
                   " is owned by that user";
        stickyFolder.clear();
        // A link is never changed in place: the folder that holds it is checked here, what it
        // points to with the resolved path.
        if (S_ISLNK(st.st_mode)) continue;
        const std::string name = (S_ISDIR(st.st_mode) ? "the folder " : "the file ") + walked.string();
        if (st.st_uid == user.uid) return name + " is owned by that user (" + Attributes(st) + ")";
        const bool writable = WritableByMode(st, user) ||
                              (user.self && ::faccessat(AT_FDCWD, walked.c_str(), W_OK, AT_EACCESS) == 0);
        if (!writable) continue;
        if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) {
            stickyFolder = walked.string();
            continue;
        }
        return name + " is writable by that user (" + Attributes(st) + ")";
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> Resolved(const std::filesystem::path& path)
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return std::nullopt;
    return std::filesystem::path(resolved.get());
}

}  // namespace

FileUser FileUser::Effective()
{
    FileUser user;
    user.uid = ::geteuid();
    user.gid = ::getegid();
    user.self = true;
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        user.groups.resize(static_cast<size_t>(count));
        const int got = ::getgroups(count, user.groups.data());
        user.groups.resize(static_cast<size_t>(std::max(got, 0)));
    }
    return user;
}

std::optional<std::string> WhyUserCouldReplace(const std::string& path, const FileUser& user)
{
    std::error_code ec;
    const std::filesystem::path given = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return "the path " + path + " cannot be made absolute: " + ec.message();
    if (std::optional<std::string> why = WhyAlong(given, user)) return why;
    // The resolved path: the folders that the links lead through. A file that is missing may
    // still be made in the folder that its links lead to.
    std::optional<std::filesystem::path> resolved = Resolved(given);
    if (!resolved && given.has_parent_path()) {
        resolved = Resolved(given.parent_path());
        if (resolved) *resolved /= given.filename();
    }
    if (!resolved) return std::nullopt;
    return WhyAlong(*resolved, user);
}
