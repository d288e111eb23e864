// FIAS streams of any content, read in two parts cut where the input's first byte says: the
// pieces are those of the whole stream read at once, every record text is short and free of
// control bytes, every report is short, and a record parsed from a text formats back to that
// text and parses again to itself.

#include <vector>

#include "fias/FiasRecordUnit.h"
#include "fuzz/FuzzSupport.h"

namespace {

bool SameFields(const TFiasRecord& a, const TFiasRecord& b)
{
    if (a.Type != b.Type || a.Fields.size() != b.Fields.size()) return false;
    for (size_t i = 0; i < a.Fields.size(); ++i)
        if (a.Fields[i].Id != b.Fields[i].Id || a.Fields[i].Value != b.Fields[i].Value)
            return false;
    return true;
}

void CheckRecord(const std::string& text)
{
    if (text.size() > TFiasFramer::kMaxRecordBytes) std::abort();
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
    std::optional<TFiasRecord> record = ParseFiasRecord(text);
    if (!record) return;
    const std::string formatted = FormatFiasRecord(*record);
    // Only the closing "|" of the last field may have been missing.
    if (formatted != text && formatted != text + "|") std::abort();
    std::optional<TFiasRecord> again = ParseFiasRecord(formatted);
    if (!again || !SameFields(*again, *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view stream = AsText(data, size);
    const size_t cut = size == 0 ? 0 : data[0] * size / 256;

    TFiasFramer split;
    std::vector<TFiasFramer::Piece> pieces;
    split.Feed(stream.substr(0, cut), pieces);
    split.Feed(stream.substr(cut), pieces);
    TFiasFramer whole;
    std::vector<TFiasFramer::Piece> wholePieces;
    whole.Feed(stream, wholePieces);
    if (pieces.size() != wholePieces.size()) std::abort();

    for (size_t i = 0; i < pieces.size(); ++i) {
        const TFiasFramer::Piece& piece = pieces[i];
        if (piece.Skipped != wholePieces[i].Skipped || piece.Text != wholePieces[i].Text)
            std::abort();
        if (piece.Skipped) {
            if (piece.Text.empty() || piece.Text.size() > 100) std::abort();
        } else {
            CheckRecord(piece.Text);
        }
    }
    return 0;
}
