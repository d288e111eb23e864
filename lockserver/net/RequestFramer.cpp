#include "net/RequestFramer.h"

RequestFramer::State RequestFramer::Feed(std::string_view chunk)
{
    if (state_ != State::NeedMore) return state_;
    const size_t end = chunk.find('\0');
    const size_t take = end == std::string_view::npos ? chunk.size() : end;
    // Every byte received while no 0x00 has been seen counts against the limit.
    if (request_.size() + take > maxBytes_) {
        state_ = State::TooLong;
        request_.clear();
        return state_;
    }
    request_.append(chunk.substr(0, take));
    if (end != std::string_view::npos) state_ = State::Complete;
    return state_;
}
