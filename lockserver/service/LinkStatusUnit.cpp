/*
 * Keeps the link's latest state and peer under one mutex and pushes their display text to the
 * registered watchers when either changes.
 */
#include "service/LinkStatusUnit.h"

std::string TLinkStatus::TextOf(State state, const std::string& peer)
{
    switch (state) {
    case State::NotConfigured: return "FIAS: 未配置";
    case State::Connecting: return "FIAS: 连接中 " + peer;
    case State::Connected: return "FIAS: 已连接 " + peer;
    }
    return {};
}

void TLinkStatus::Set(State state, const std::string& peer)
{
    // Told under the lock, so that no watcher ever sees an older state after a newer one.
    std::lock_guard lock(mutex_);
    // Connecting twice to the same peer is told once; a new peer counts as a change.
    if (state == state_ && peer == peer_) return;
    state_ = state;
    peer_ = peer;
    const std::string text = TextOf(state, peer);
    for (const auto& [watch, watcher] : watchers_) watcher(text);
}

TLinkStatus::State TLinkStatus::Current() const
{
    std::lock_guard lock(mutex_);
    return state_;
}

std::string TLinkStatus::Text() const
{
    std::lock_guard lock(mutex_);
    return TextOf(state_, peer_);
}

int TLinkStatus::Watch(Watcher watcher)
{
    std::lock_guard lock(mutex_);
    // Telling and registering share one hold of the lock, so no change falls between them.
    watcher(TextOf(state_, peer_));
    watchers_.emplace_back(++nextWatch_, std::move(watcher));
    return nextWatch_;
}

void TLinkStatus::Unwatch(int watch)
{
    std::lock_guard lock(mutex_);
    // Set holds this mutex while it calls watchers, so a call in progress ends first.
    std::erase_if(watchers_, [watch](const auto& entry) { return entry.first == watch; });
}
