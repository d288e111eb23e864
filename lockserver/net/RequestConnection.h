#pragma once
// The side of one client connection that a request handler sees: it can write, tell whether
// the client is still there, and keep the connection open past the handler's return.

#include <memory>
#include <string_view>

class RequestConnection {
public:
    virtual ~RequestConnection() = default;
    // Never waits for the client: what its connection does not take at once is sent after
    // the handler (or the hold) ends, in the order written. Throws std::system_error when the
    // peer has gone.
    virtual void Write(std::string_view bytes) = 0;
    // True when the client has closed its connection (end of stream) or the connection has
    // failed. Does not block; bytes the client sent after its request are discarded, as the
    // framing says. A client must not half-close before it has its answer.
    virtual bool ClientGone() = 0;
    // For a handler that answers later, from another thread: the connection stays open after
    // the handler returns, until the last copy of the returned handle is dropped; it is then
    // ended as if the handler had returned at that moment. Stopping the listener still
    // shuts the connection down (ClientGone then says so) and waits for the handle.
    virtual std::shared_ptr<RequestConnection> Hold() = 0;
    // True when the request's bytes were not well-formed UTF-8, so that the handler was given
    // an empty text for them: the handler can then log why it did not answer.
    virtual bool RequestNotUtf8() const { return false; }
};
