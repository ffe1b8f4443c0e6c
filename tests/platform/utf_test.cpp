#include <string>

#include <gtest/gtest.h>

#include "platform/utf.h"

namespace olun::utf {
namespace {

WText AsWide(const std::u16string& units) { return WText(units.begin(), units.end()); }

// Both spellings of each direction give the same units and bytes.
void ExpectDecodes(const std::string& utf8, const std::u16string& utf16)
{
    EXPECT_EQ(FromUtf8(utf8), utf16);
    EXPECT_EQ(WideFromUtf8(utf8), AsWide(utf16));
}

TEST(Utf, ValidTextsRoundTripExactly)
{
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain", u"plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", u"\uFFFF\U0010FFFF"},  // the largest of three and of four bytes
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        ExpectDecodes(c.utf8, c.utf16);
        EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(WideToUtf8(AsWide(c.utf16)), c.utf8);
        std::string exact;
        EXPECT_TRUE(WideToUtf8Exact(AsWide(c.utf16), &exact));
        EXPECT_EQ(exact, c.utf8);
    }
}

// One U+FFFD for a byte that starts nothing, for what a cut sequence had
// read, and for a whole sequence of a form that is not allowed. An overlong
// "/" must never come out as a separator: it would move a path elsewhere.
TEST(Utf, MalformedUtf8BecomesReplacementCharacters)
{
    const struct {
        const char* why;
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"byte that starts nothing",
         "a\xff"
         "b",
         u"a\uFFFDb"},
        {"stray continuation byte", "\x80", u"\uFFFD"},
        {"overlong in two bytes", "\xc0\xaf", u"\uFFFD\uFFFD"},
        {"overlong in three bytes", "\xe0\x80\xaf", u"\uFFFD"},
        {"overlong in four bytes", "\xf0\x80\x80\xaf", u"\uFFFD"},
        {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD"},
        {"cut short by the end", "\xe2\x82", u"\uFFFD"},
        {"cut short by another byte",
         "\xe2\x82"
         "A",
         u"\uFFFDA"},
        {"five-byte form", "\xf8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        ExpectDecodes(c.utf8, c.utf16);
    }
}

// Replaced where any text will do; refused where the text must convert
// exactly (a file name).
TEST(Utf, LoneSurrogatesAreReplacedOrRefused)
{
    const struct {
        const char* why;
        std::u16string utf16;
        std::string utf8;
    } cases[] = {
        {"high at the end", std::u16string{u'a', char16_t(0xD800)}, "a\xef\xbf\xbd"},
        {"high before another unit", std::u16string{char16_t(0xDBFF), u'b'},
         "\xef\xbf\xbd"
         "b"},
        {"low alone", std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},
        {"pair out of order", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(WideToUtf8(AsWide(c.utf16)), c.utf8);
        std::string exact;
        EXPECT_FALSE(WideToUtf8Exact(AsWide(c.utf16), &exact));
    }
}

}  // namespace
}  // namespace olun::utf
