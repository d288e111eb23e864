// Request intake: the bytes of a connection arrive in chunks of any size; the framer must take
// exactly the bytes before the first 0x00 (or refuse more than the limit), and decoding gives
// the same bytes back or nothing.

#include <algorithm>

#include "fuzz/FuzzSupport.h"
#include "net/RequestFramer.h"
#include "net/TcpListener.h"
#include "net/Utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    // The first byte sets the chunk size, so that every split of the stream gets tried.
    const size_t chunkSize = size_t{data[0]} * 97 + 1;
    const std::string_view stream = AsText(data + 1, size - 1);
    const size_t limit = TcpListener::kMaxRequestBytes;

    RequestFramer framer(limit);
    for (size_t pos = 0; pos < stream.size(); pos += chunkSize)
        framer.Feed(stream.substr(pos, std::min(chunkSize, stream.size() - pos)));

    const size_t end = stream.find('\0');
    const size_t before = end == std::string_view::npos ? stream.size() : end;
    const bool tooLong = before > limit;
    RequestFramer::State expected = tooLong ? RequestFramer::State::TooLong
                                    : end == std::string_view::npos ? RequestFramer::State::NeedMore
                                                                     : RequestFramer::State::Complete;
    if (framer.Current() != expected) std::abort();
    if (expected == RequestFramer::State::Complete) {
        if (framer.Request() != stream.substr(0, end)) std::abort();
        const std::string text = DecodeRequestUtf8(framer.Request());
        if (!text.empty() && text != framer.Request()) std::abort();
    }
    return 0;
}
