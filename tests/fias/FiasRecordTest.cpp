/*
 * Tests how FIAS records are parsed, searched and formatted, and how a framer cuts a byte stream
 * into records and notes about skipped bytes. The record tests go both ways between text and
 * TFiasRecord, comparing fields as plain pairs. The framer tests turn pieces into labelled lines,
 * so a whole stream can be checked against a list. A framer carries its state from one Feed to the
 * next, which is why the same streams are read whole, split and byte by byte and must give equal
 * lines. The notes on skipped bytes come out when a frame ends or the next STX arrives, so
 * expectations depend on what follows the junk.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fias/FiasRecordUnit.h"

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Pairs in a vector keep the order and repeated IDs, such as the two RN fields of the KZ case,
// which a map would lose.
Fields FieldsOf(const TFiasRecord& record)
{
    Fields fields;
    for (const TFiasField& field : record.Fields) fields.emplace_back(field.Id, field.Value);
    return fields;
}

// Built by hand and not with FrameFiasRecord, so that function can be checked against it.
std::string Frame(const std::string& text)
{
    return "\x02" + text + "\x03";
}

// "record: " or "skipped: " and the piece's text, to compare whole streams.
std::vector<std::string> Describe(const std::vector<TFiasFramer::Piece>& pieces)
{
    std::vector<std::string> lines;
    for (const TFiasFramer::Piece& piece : pieces)
        lines.push_back((piece.Skipped ? "skipped: " : "record: ") + piece.Text);
    return lines;
}

// One framer takes the chunks in turn, so a frame begun in one chunk can end in a later one.
std::vector<std::string> FeedInChunks(const std::vector<std::string_view>& chunks)
{
    TFiasFramer framer;
    std::vector<TFiasFramer::Piece> pieces;
    for (std::string_view chunk : chunks) framer.Feed(chunk, pieces);
    return Describe(pieces);
}

TEST(FiasRecord, ParsesRecordsFieldByFieldKeepingValuesAsSent)
{
    // The first two characters of a field are its ID and the rest its value, untrimmed:
    // "$2;12=34?" is $2 with ";12=34?". The closing bar of the last field may be left off.
    struct Case { std::string text; std::string type; Fields fields; };
    const Case cases[] = {
        {"LS|DA250314|TI101500|", "LS", {{"DA", "250314"}, {"TI", "101500"}}},
        {"LA|", "LA", {}},
        {"LS|DA250314|TI101500", "LS", {{"DA", "250314"}, {"TI", "101500"}}},
        {"KR|RN|KC3|", "KR", {{"RN", ""}, {"KC", "3"}}},
        {"KR|KC01|RN 2781 |KO1 2 1|", "KR", {{"KC", "01"}, {"RN", " 2781 "}, {"KO", "1 2 1"}}},
        {"KR|G#12345|$2;12=34?|K#1|A0x|G+|", "KR",
         {{"G#", "12345"}, {"$2", ";12=34?"}, {"K#", "1"}, {"A0", "x"}, {"G+", ""}}},
        {"KR|GN\xD5\xC5\xC8\xFD|", "KR", {{"GN", "\xD5\xC5\xC8\xFD"}}},
        {"KZ|RN1|RN2|", "KZ", {{"RN", "1"}, {"RN", "2"}}},
    };
    for (const Case& c : cases) {
        std::string why;
        std::optional<TFiasRecord> record = ParseFiasRecord(c.text, &why);
        ASSERT_TRUE(record) << c.text << ": " << why;
        EXPECT_EQ(record->Type, c.type) << c.text;
        EXPECT_EQ(FieldsOf(*record), c.fields) << c.text;
    }
}

TEST(FiasRecord, RefusesTextThatIsNoRecord)
{
    // The last case gives its length of 7 because a plain literal would end at the zero byte,
    // leaving "KR|RN" and no control byte to refuse.
    const std::string cases[] = {
        "",
        "LS",
        "L|",
        "LSX|",
        "|S|",
        "L||",
        "KR|X|",           // a field shorter than its ID
        "KR|RN1|X",        // the same without the closing "|"
        "KR||",
        "KR|RN1||KC3|",
        "KR|GNA\nB|",      // control bytes
        "KR|RN1|\r",
        "\x02LS|",
        "KR|CT\x7F|",
        std::string("KR|RN\0|", 7),
    };
    for (const std::string& text : cases) {
        std::string why;
        EXPECT_FALSE(ParseFiasRecord(text, &why)) << text;
        EXPECT_FALSE(why.empty()) << text;
        // The reason pointer may be left out, and the refusal must not depend on it.
        EXPECT_FALSE(ParseFiasRecord(text)) << text;
    }
}

TEST(FiasRecord, FindsTheFirstFieldOfAnId)
{
    TFiasRecord record("KR");
    record.Add("RN", "1").Add("KC", "01").Add("RN", "2").Add("GN", "");
    ASSERT_NE(record.Find("RN"), nullptr);
    EXPECT_EQ(*record.Find("RN"), "1");
    EXPECT_EQ(record.Get("KC"), "01");
    EXPECT_TRUE(record.Has("GN"));
    EXPECT_FALSE(record.Has("G#"));
    EXPECT_EQ(record.Find("G#"), nullptr);
    // Get answers "" for a missing field as well as for an empty one, so Has or Find is needed to
    // tell G# from GN.
    EXPECT_EQ(record.Get("G#"), "");
}

TEST(FiasRecord, FormatBlanksWhatTheWireCannotCarry)
{
    // A byte that would break the framing or the fields turns into one blank, so "a|b|" goes out
    // as "a b " at the same length. The literal before "A" is split because a hex escape would
    // take the A as another digit.
    struct Case { std::string value; std::string sent; };
    const Case cases[] = {
        {"Key Read OK", "Key Read OK"},
        {"a|b|", "a b "},
        {"x\ny\r", "x y "},
        {"\x02\x03", "  "},
        {"\x1F" "A\x7F", " A "},
        {"\xD5\xC5", "\xD5\xC5"},
        {"", ""},
    };
    for (const Case& c : cases) {
        TFiasRecord record("KA");
        // AS follows CT so that a bar left in the value would show up as an extra field before it.
        record.Add("CT", c.value).Add("AS", "OK");
        const std::string text = "KA|CT" + c.sent + "|ASOK|";
        EXPECT_EQ(FormatFiasRecord(record), text);
        EXPECT_EQ(FrameFiasRecord(record), Frame(text));
    }
    EXPECT_EQ(FormatFiasRecord(TFiasRecord("LA")), "LA|");
}

TEST(FiasRecord, FormattedRecordsParseBackUnchanged)
{
    // These values would suffer from trimming, number conversion or storage by ID: a leading
    // blank, leading zeros, an empty A0, a repeated RN. None holds a byte that formatting blanks,
    // or the round trip could not match.
    TFiasRecord key("KR");
    key.Add("WS", "FO-PC1").Add("KC", "01").Add("RN", " 2781").Add("G#", "0012345");
    key.Add("$2", ";1234=56?").Add("KO", "1 2 1").Add("GN", "\xD5\xC5\xC8\xFD").Add("A0", "");
    key.Add("K#", "1").Add("RN", "2782");
    TFiasRecord answer("KA");
    answer.Add("AS", "OK").Add("CT", "  leading blanks").Add("G+", "x");
    for (const TFiasRecord& record : {key, answer, TFiasRecord("LA")}) {
        const std::string text = FormatFiasRecord(record);
        std::optional<TFiasRecord> parsed = ParseFiasRecord(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->Type, record.Type);
        EXPECT_EQ(FieldsOf(*parsed), FieldsOf(record)) << text;
    }
}

struct StreamCase {
    const char* what;
    std::string stream;
    std::vector<std::string> pieces;
};

// CR and LF between frames are not counted as junk, so CR LF # CR LF makes 1 byte, while a stray
// ETX is counted, so "ju", ETX, "nk" makes 5. The count for a frame cut short includes its STX: 1
// + 7 for KR|RN12 gives 8.
std::vector<StreamCase> StreamCases()
{
    const std::string ls = "LS|DA250314|TI101500|";
    const std::string la = "LA|";
    const std::string kr = "KR|WS9|KC3|RN2781|KTD|G#12345|";
    // A record of exactly kMaxRecordBytes passes and one byte more is skipped. A CR LF just before
    // ETX does not count towards the limit.
    const std::string longest(TFiasFramer::kMaxRecordBytes, 'x');
    // Once a frame is given up, the bytes up to the next STX belong to the same skip, so the junk
    // behind the DEL frame gets no line of its own. Junk at the very end stays unreported because
    // no STX has ended its run.
    return {
        {"several in one read", Frame(ls) + Frame(la) + Frame(kr),
         {"record: " + ls, "record: " + la, "record: " + kr}},
        {"CR and LF after frames", Frame(ls) + "\r\n" + Frame(la) + "\n\n" + Frame(kr) + "\r\n",
         {"record: " + ls, "record: " + la, "record: " + kr}},
        {"junk between frames", "xyz" + Frame(ls) + "ju\x03nk" + Frame(la),
         {"skipped: skipped 3 bytes outside frames", "record: " + ls,
          "skipped: skipped 5 bytes outside frames", "record: " + la}},
        {"junk among CR and LF", Frame(ls) + "\r\n#\r\n" + Frame(la),
         {"record: " + ls, "skipped: skipped 1 byte outside frames", "record: " + la}},
        {"junk at the end, not yet ended by an STX", Frame(ls) + "junk", {"record: " + ls}},
        {"the longest record", Frame(longest) + Frame(la), {"record: " + longest, "record: " + la}},
        {"a frame too long", Frame(longest + "x") + Frame(la),
         {"skipped: skipped a frame longer than 2000 bytes", "record: " + la}},
        {"a frame too long, skipped up to the next STX",
         "\x02" + longest + longest + "\x03junk\r\n" + Frame(la),
         {"skipped: skipped a frame longer than 2000 bytes", "record: " + la}},
        {"a partial frame cut short", "\x02KR|RN12" + Frame(la),
         {"skipped: skipped 8 bytes of a frame cut short by STX", "record: " + la}},
        {"a lone STX", "\x02" + Frame(la),
         {"skipped: skipped 1 byte of a frame cut short by STX", "record: " + la}},
        {"CR LF or a lone LF before ETX, as some peers frame",
         "\x02" + ls + "\r\n\x03" + "\x02" + la + "\n\x03" + Frame(kr),
         {"record: " + ls, "record: " + la, "record: " + kr}},
        {"CR LF before ETX of the longest record", "\x02" + longest + "\r\n\x03" + Frame(la),
         {"record: " + longest, "record: " + la}},
        {"three line-end bytes before ETX", "\x02" + la + "\r\n\n\x03" + Frame(la),
         {"skipped: skipped a frame holding the control byte 0x0D", "record: " + la}},
        {"CR LF inside, not before ETX", "\x02LS|\r\nDA250314|\x03" + Frame(la),
         {"skipped: skipped a frame holding the control byte 0x0D", "record: " + la}},
        {"a line break inside", Frame("KR|GNA\nB|") + Frame(la),
         {"skipped: skipped a frame holding the control byte 0x0A", "record: " + la}},
        {"DEL inside, then junk", Frame("KR|\x7F|") + "junk" + Frame(la),
         {"skipped: skipped a frame holding the control byte 0x7F", "record: " + la}},
        {"a zero byte inside", Frame(std::string("KR|\0|", 5)) + Frame(la),
         {"skipped: skipped a frame holding the control byte 0x00", "record: " + la}},
        {"an empty frame", "\x02\x03" + Frame(la),
         {"skipped: skipped an empty frame", "record: " + la}},
        {"unparsed text and code page bytes", Frame("no record \xD5\xC5"),
         {"record: no record \xD5\xC5"}},
    };
}

TEST(FiasFramer, CutsStreamsTheSameHoweverTheyAreRead)
{
    for (const StreamCase& c : StreamCases()) {
        const std::string_view stream = c.stream;
        EXPECT_EQ(FeedInChunks({stream}), c.pieces) << c.what;
        // Cuts from 1 to size - 1 leave both parts non-empty. ASSERT stops at the first bad cut,
        // which keeps one fault from flooding the output.
        for (size_t cut = 1; cut < stream.size(); ++cut)
            ASSERT_EQ(FeedInChunks({stream.substr(0, cut), stream.substr(cut)}), c.pieces)
                << c.what << ", cut at " << cut;
        std::vector<std::string_view> bytes;
        for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
        EXPECT_EQ(FeedInChunks(bytes), c.pieces) << c.what << ", byte by byte";
    }
}

TEST(FiasFramer, ThreeFramesCutTwiceAnywhereGiveTheSameRecords)
{
    const std::string stream =
        Frame("LS|DA250314|TI101500|") + "\r\n" + Frame("LA|") + "x" + Frame("KA|ASOK|");
    const std::vector<std::string> pieces = FeedInChunks({stream});
    // Three records and one line for the x; the CR LF adds none. This keeps the loops below from
    // comparing against an empty reference.
    ASSERT_EQ(pieces.size(), 4u);
    const std::string_view s = stream;
    // The cuts may coincide or lie at either end, so empty chunks are fed too.
    for (size_t a = 0; a <= s.size(); ++a)
        for (size_t b = a; b <= s.size(); ++b)
            ASSERT_EQ(FeedInChunks({s.substr(0, a), s.substr(a, b - a), s.substr(b)}), pieces)
                << a << " " << b;
}

TEST(FiasFramer, ReportsEachSkippedRunOnceAndShort)
{
    TFiasFramer framer;
    std::vector<TFiasFramer::Piece> pieces;
    // ETX outside a frame is junk like other bytes, so the two feeds form one run of 2 << 20 =
    // 2097152 bytes.
    const std::string junk(1 << 20, '\x03');
    framer.Feed(junk, pieces);
    framer.Feed(junk, pieces);
    EXPECT_TRUE(pieces.empty());  // the run goes on until an STX
    framer.Feed("\x02", pieces);
    framer.Feed(std::string(1 << 20, 'x'), pieces);
    // This junk starts with the ETX of the overlong frame; the ETX bytes after it must not be
    // reported as a new run outside frames.
    framer.Feed(junk + Frame("LA|"), pieces);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].Text, "skipped " + std::to_string(2 << 20) + " bytes outside frames");
    EXPECT_EQ(pieces[1].Text, "skipped a frame longer than 2000 bytes");
    EXPECT_FALSE(pieces[2].Skipped);
    EXPECT_EQ(pieces[2].Text, "LA|");
}

TEST(FiasFramer, ResetForgetsWhatCameBefore)
{
    // Either would be reported at the next STX.
    const std::string before[] = {"junk", "\x02KR|RN12"};
    for (const std::string& bytes : before) {
        TFiasFramer framer;
        std::vector<TFiasFramer::Piece> pieces;
        framer.Feed(bytes, pieces);
        pieces.clear();
        framer.Reset();
        // Without the Reset, this STX would first bring "skipped 4 bytes outside frames" for the
        // junk, or "skipped 8 bytes of a frame cut short by STX" for the partial frame.
        framer.Feed(Frame("LS|DA250314|"), pieces);
        EXPECT_EQ(Describe(pieces), std::vector<std::string>{"record: LS|DA250314|"}) << bytes;
    }
}

}  // namespace
