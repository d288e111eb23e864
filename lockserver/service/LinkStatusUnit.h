#pragma once
// The state of an outbound link to a peer (the FIAS link to a PMS), for whoever shows it: the
// main window's status bar, or the headless service's standard output and status line. The
// link sets it; watchers are told of each change on the link's thread, in order, and must
// neither block nor call back into the status.

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TLinkStatus {
public:
    enum class State { NotConfigured, Connecting, Connected };
    using Watcher = std::function<void(const std::string& text)>;

    // "FIAS: 未配置", "FIAS: 连接中 host:port", "FIAS: 已连接 host:port".
    static std::string TextOf(State state, const std::string& peer);

    void Set(State state, const std::string& peer);
    State Current() const;
    std::string Text() const;
    // Tells the watcher the current text at once, then every change, until Unwatch with the
    // number it returns; after Unwatch returns, the watcher is never called again.
    int Watch(Watcher watcher);
    void Unwatch(int watch);

private:
    mutable std::mutex mutex_;  // state, peer and the watchers; held while watchers are told
    State state_ = State::NotConfigured;
    std::string peer_;
    std::vector<std::pair<int, Watcher>> watchers_;
    int nextWatch_ = 0;
};
