/*
 * Checks the message codec from both sides: what Encode accepts must come back unchanged from a
 * Decoder, and broken frames must be refused with a fitting reason. The broken ones are put
 * together by hand with Frame, Text16 and Cat, which can write lengths and counts that don't match
 * the bytes. Bytes go in through Feed, then Next is called until it needs more or fails; a failure
 * is final for that decoder. CheckHello is tested on messages directly.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "wire/wire.h"

namespace olun::wire {
namespace {

// Writes the header low byte first: four bytes of length, two of type, two reserved. `declared`
// changes only the length written, so Frame(3, {}, 0xFFFFFFFF) claims 4 GiB and still has nothing
// after its header.
Bytes Frame(uint16_t type, const Bytes& payload, std::optional<uint32_t> declared = {}, uint16_t reserved = 0)
{
    const uint32_t length = declared.value_or(static_cast<uint32_t>(payload.size()));
    Bytes out(kHeaderSize + payload.size());
    const uint8_t header[kHeaderSize] = {static_cast<uint8_t>(length),       static_cast<uint8_t>(length >> 8),
                                         static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24),
                                         static_cast<uint8_t>(type),         static_cast<uint8_t>(type >> 8),
                                         static_cast<uint8_t>(reserved),     static_cast<uint8_t>(reserved >> 8)};
    std::copy(header, header + kHeaderSize, out.begin());
    std::copy(payload.begin(), payload.end(), out.begin() + kHeaderSize);
    return out;
}

// A text is a 32-bit count of UTF-16 code units, then the units, all low byte first. UINT32_MAX
// stands for the real size, so it can't be used as a false count. Text16(u"ab", 3) gives 03 00 00
// 00 61 00 62 00.
Bytes Text16(std::u16string_view t, uint32_t count = UINT32_MAX)
{
    if (count == UINT32_MAX) count = static_cast<uint32_t>(t.size());
    Bytes out = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
                 static_cast<uint8_t>(count >> 24)};
    for (char16_t c : t) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Compares these fields whatever the type, even where the type has no use for them, so a value
// left over from another message counts as a difference.
bool Same(const Message& a, const Message& b)
{
    return a.type == b.type && a.version == b.version && a.role == b.role && a.name == b.name && a.text == b.text &&
           a.kind == b.kind && a.boolValue == b.boolValue && a.intValue == b.intValue && a.flag == b.flag;
}

// Includes edge values: an empty text, a character that takes two code units, the smallest 32-bit
// integer, a negative flag and a text of exactly kMaxTextUnits. The integer is a subtraction
// because 2147483648 does not fit an int before the minus applies.
std::vector<Message> Samples()
{
    return {
        Hello(Role::kPipeClient),
        ErrorMessage(u"protocol version mismatch"),
        Status(u"HMD Name", u"Olun \u00e9 \U0001F600"),
        Status(u"Empty", u""),
        BoolValue(MessageType::kCommand, u"EnablePassthrough", true, 0),
        IntValue(MessageType::kSet, u"Level", -2147483647 - 1, -1),
        TextValue(MessageType::kVariable, u"Battery", u"87", 0),
        TextValue(MessageType::kSet, u"SET_O2T_PARAMETER_HMD", std::u16string(kMaxTextUnits, u'x'), 1),
    };
}

TEST(WireCodec, EveryMessageSurvivesEncodeAndDecodeFedOneByteAtATime)
{
    Bytes stream;
    const auto samples = Samples();
    for (const auto& m : samples) {
        auto bytes = Encode(m);
        ASSERT_TRUE(bytes);
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    Decoder decoder;
    std::vector<Message> out;
    for (uint8_t b : stream) {
        // The span points at the loop's own variable, which is gone after this pass, so the
        // decoder must keep its own copy of a byte it can't use yet.
        decoder.Feed(std::span<const uint8_t>(&b, 1));
        Message m;
        Decoder::Result r;
        while ((r = decoder.Next(&m)) == Decoder::kMessage) out.push_back(m);
        ASSERT_EQ(r, Decoder::kNeedMore) << decoder.error();
    }
    ASSERT_EQ(out.size(), samples.size());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_TRUE(Same(out[i], samples[i])) << "message " << i;
    EXPECT_EQ(decoder.buffered(), 0u);
}

// One message filled again and again, as the links' read loops fill it:
// each decoded message carries nothing of the one before it (a hello's
// version, a command's flag or value, a text).
TEST(WireCodec, AMessageDecodedIntoAgainKeepsNothingOfTheOneBefore)
{
    Bytes stream;
    auto samples = Samples();
    // Appends the samples in reverse, so neighbours are decoded in both orders, a hello before an
    // error message and after one. The loop reads a temporary copy because push_back may move the
    // elements of `samples`.
    for (const auto& m : std::vector<Message>(samples.rbegin(), samples.rend())) samples.push_back(m);
    for (const auto& m : samples) {
        auto bytes = Encode(m);
        ASSERT_TRUE(bytes);
        stream.insert(stream.end(), bytes->begin(), bytes->end());
    }
    Decoder decoder;
    decoder.Feed(stream);
    Message m;
    for (size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(decoder.Next(&m), Decoder::kMessage) << decoder.error();
        EXPECT_TRUE(Same(m, samples[i])) << "message " << i;
    }
    EXPECT_EQ(decoder.Next(&m), Decoder::kNeedMore);
}

TEST(WireCodec, EncoderRefusesWhatTheDecoderWouldRefuse)
{
    EXPECT_FALSE(Encode(Status(std::u16string(kMaxNameUnits + 1, u'n'), u"v")));
    EXPECT_FALSE(Encode(TextValue(MessageType::kSet, u"n", std::u16string(kMaxTextUnits + 1, u'v'), 1)));
    // The length is given because a view made from the bare literal would end at the null and hold
    // only "a".
    EXPECT_FALSE(Encode(Status(std::u16string(u"a\0b", 3), u"v")));
    Message bad = TextValue(MessageType::kSet, u"n", u"v", 1);
    bad.kind = static_cast<ValueKind>(9);
    EXPECT_FALSE(Encode(bad));
}

struct MalformedCase {
    const char* what;
    Bytes bytes;
    const char* reason;  // part of the decoder's error
    // googletest finds this by argument type and prints the case's name in place of its raw bytes.
    friend void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.what; }
};

class WireMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(WireMalformed, ClosesWithAReasonAndStaysFailed)
{
    const auto& c = GetParam();
    Decoder decoder;
    decoder.Feed(c.bytes);
    Message m;
    ASSERT_EQ(decoder.Next(&m), Decoder::kError) << c.what;
    EXPECT_NE(decoder.error().find(c.reason), std::string::npos) << decoder.error();
    // Whatever follows, even a good frame, is not read.
    decoder.Feed(*Encode(Status(u"FPS", u"60")));
    EXPECT_EQ(decoder.Next(&m), Decoder::kError);
    EXPECT_EQ(decoder.buffered(), 0u);
}

const uint8_t kKindText = 4;
Bytes Flag() { return {1, 0, 0, 0}; }

// A type 5 payload is a name, a kind byte, the value and a four-byte flag; a hello is four mark
// bytes, a two-byte version and a role byte. In "text count past payload" three units need six
// bytes and four are there; "odd byte in text" claims one unit, two bytes, and has one.
INSTANTIATE_TEST_SUITE_P(
    Frames, WireMalformed,
    ::testing::Values(
        // The header alone is enough to refuse a length over the limit, so
        // nothing is buffered or allocated for it.
        MalformedCase{"length 4 GiB", Frame(3, {}, 0xFFFFFFFFu), "exceeds the limit"},
        MalformedCase{"length one over", Frame(3, {}, kMaxPayload + 1), "exceeds the limit"},
        MalformedCase{"reserved bytes", Frame(3, Cat({Text16(u"a"), Text16(u"b")}), std::nullopt, 1), "reserved"},
        MalformedCase{"unknown type", Frame(77, {}), "unknown message type 77"},
        MalformedCase{"type zero", Frame(0, {}), "unknown message type 0"},
        MalformedCase{"empty status", Frame(3, {}), "truncated"},
        MalformedCase{"text count past payload", Frame(3, Text16(u"ab", 3)), "past the end"},
        MalformedCase{"text count huge", Frame(3, Cat({Text16(u"", 0x7FFFFFFF)})), "longer than"},
        MalformedCase{"name over limit", Frame(3, Cat({Text16(std::u16string(kMaxNameUnits + 1, u'n')), Text16(u"")})),
                      "longer than 256"},
        MalformedCase{"null in text", Frame(3, Cat({Text16(std::u16string(u"a\0", 2)), Text16(u"")})), "null"},
        MalformedCase{"trailing bytes", Frame(3, Cat({Text16(u"a"), Text16(u"b"), {0}})), "unexpected bytes"},
        MalformedCase{"odd byte in text", Frame(3, Cat({Text16(u"a"), {1, 0, 0, 0, 'x'}})), "past the end"},
        MalformedCase{"bad kind", Frame(5, Cat({Text16(u"n"), {9}, Flag()})), "unknown value kind 9"},
        MalformedCase{"bool is 2", Frame(5, Cat({Text16(u"n"), {1, 2}, Flag()})), "neither 0 nor 1"},
        MalformedCase{"missing flag", Frame(5, Cat({Text16(u"n"), {kKindText}, Text16(u"v")})), "truncated"},
        MalformedCase{"hello without mark", Frame(1, {'X', 'L', 'U', 'N', 1, 0, 2}), "OLUN mark"},
        MalformedCase{"hello with bad role", Frame(1, {'O', 'L', 'U', 'N', 1, 0, 9}), "unknown role 9"},
        MalformedCase{"short hello", Frame(1, {'O', 'L', 'U', 'N', 1}), "truncated"}),
    [](const ::testing::TestParamInfo<MalformedCase>& param) {
        // googletest allows only letters, digits and underscores here, so "length 4 GiB" becomes
        // length_4_GiB. Names must stay unique after that change. The cast matters because isalnum
        // is undefined for a negative char.
        std::string name;
        for (const char* p = param.param.what; *p; ++p)
            name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
        return name;
    });

TEST(WireCodec, PartialFrameWaitsAndKeepsNoMoreThanItWasGiven)
{
    const Bytes frame = *Encode(Status(u"FPS", u"72"));
    Decoder decoder;
    Message m;
    decoder.Feed(std::span<const uint8_t>(frame.data(), frame.size() - 1));
    EXPECT_EQ(decoder.Next(&m), Decoder::kNeedMore);
    EXPECT_EQ(decoder.buffered(), frame.size() - 1);
    decoder.Feed(std::span<const uint8_t>(frame.data() + frame.size() - 1, 1));
    ASSERT_EQ(decoder.Next(&m), Decoder::kMessage);
    EXPECT_EQ(m.text, u"72");
}

TEST(WireHello, RefusesOtherVersionsAndRolesWithAClearReason)
{
    // An empty string means the hello is accepted. Searching it finds nothing, so the checks below
    // also fail if a wrong hello gets through.
    EXPECT_EQ(CheckHello(Hello(Role::kServer), Role::kServer), "");
    EXPECT_NE(CheckHello(Hello(Role::kServer, 2), Role::kServer).find("protocol version mismatch"), std::string::npos);
    EXPECT_NE(CheckHello(Hello(Role::kPipeClient), Role::kServer).find("expected a server"), std::string::npos);
    EXPECT_NE(CheckHello(Status(u"a", u"b"), Role::kServer).find("not a hello"), std::string::npos);
}

}  // namespace
}  // namespace olun::wire
