/*
 * Checks the formatter that builds log lines by comparing its output, narrowed to plain chars,
 * with literal text. The cases go from ordinary library lines through odd conversions to output
 * that doesn't fit, where the returned count and the terminator matter as much as the text. Each
 * test uses its own stack buffers, so order is irrelevant.
 */
#include <stdint.h>

#include <gtest/gtest.h>

#include "api/format.h"
#include "test_text.h"

using olun::FormatMessageText;
using olun::kLogLineCapacity;
using olun::testing::Narrow;

TEST(FormatMessageText, FormatsTheLinesOfTheLibrary)
{
    Olun_WChar line[kLogLineCapacity];
    // Both %ws here and %s below take a wide string.
    FormatMessageText(line, kLogLineCapacity, OLUN_TEXT("[TambPipeClient]Fail to load lib : %ws\n"),
                      OLUN_TEXT("/opt/x/MekraPipeVarClient64U_MT.so"));
    EXPECT_EQ(Narrow(line), "[TambPipeClient]Fail to load lib : /opt/x/MekraPipeVarClient64U_MT.so\n");
    FormatMessageText(line, kLogLineCapacity, OLUN_TEXT("[TambPipeClient] %s \n"), OLUN_TEXT("Not Connect"));
    EXPECT_EQ(Narrow(line), "[TambPipeClient] Not Connect \n");
    FormatMessageText(line, kLogLineCapacity, OLUN_TEXT("nDeviceType:%d."), -1);
    EXPECT_EQ(Narrow(line), "nDeviceType:-1.");
}

TEST(FormatMessageText, EdgeCasesOfTheConversions)
{
    struct Case {
        const Olun_WChar* format;
        int32_t number;
        const char* expected;
    };
    // INT32_MIN is the case where plain negation overflows, as its magnitude doesn't fit in
    // int32_t.
    const Case cases[] = {
        {OLUN_TEXT("%d"), INT32_MIN, "-2147483648"},
        {OLUN_TEXT("%d"), INT32_MAX, "2147483647"},
        {OLUN_TEXT("%d"), 0, "0"},
        {OLUN_TEXT("100%% %d"), 7, "100% 7"},
        {OLUN_TEXT("%x %d"), 7, "%x 7"},  // unknown conversion copied, nothing consumed
        {OLUN_TEXT("%d %"), 7, "7 %"},    // trailing percent sign
    };
    for (const Case& c : cases) {
        Olun_WChar line[64];
        FormatMessageText(line, 64, c.format, c.number);
        EXPECT_EQ(Narrow(line), c.expected) << Narrow(c.format);
    }
    Olun_WChar line[64];
    FormatMessageText(line, 64, OLUN_TEXT("[%s]"), static_cast<const Olun_WChar*>(nullptr));
    EXPECT_EQ(Narrow(line), "[(null)]");
}

TEST(FormatMessageText, LongOutputIsCutAndTerminated)
{
    std::basic_string<Olun_WChar> longText(5000, u'x');
    // The eight spare units, prefilled with '#', make an overrun visible.
    Olun_WChar line[kLogLineCapacity + 8];
    for (Olun_WChar& c : line) c = u'#';
    const size_t written = FormatMessageText(line, kLogLineCapacity, OLUN_TEXT("a%sb"), longText.c_str());
    // The count leaves out the terminator, which takes the last unit of the capacity.
    EXPECT_EQ(written, kLogLineCapacity - 1);
    EXPECT_EQ(line[kLogLineCapacity - 1], 0);
    EXPECT_EQ(line[kLogLineCapacity], u'#');  // nothing written past the capacity
    EXPECT_EQ(line[0], u'a');

    // A surrogate pair that does not fit whole is dropped whole.
    Olun_WChar small[4];
    // Capacity 4 leaves three text units: a, b and 0xD83D would fit, but splitting the pair is not
    // allowed, so the count is 2.
    const Olun_WChar pair[] = {u'a', u'b', 0xD83D, 0xDE00, 0};
    EXPECT_EQ(FormatMessageText(small, 4, OLUN_TEXT("%s"), pair), 2u);
    EXPECT_EQ(Narrow(small), "ab");

    Olun_WChar one[1];
    EXPECT_EQ(FormatMessageText(one, 1, OLUN_TEXT("abc")), 0u);
    EXPECT_EQ(one[0], 0);
    // With capacity 0 there is no room even for a terminator, so a null buffer is accepted.
    EXPECT_EQ(FormatMessageText(nullptr, 0, OLUN_TEXT("abc")), 0u);
}
