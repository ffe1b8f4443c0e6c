/*
 * Drives the repeat gate with a hand-set clock, so the tests check exact millisecond limits
 * without sleeping. The fixture gives each test a new gate, and its helper moves the shared time
 * before asking whether a key gets through. The last test bypasses the fixture to feed the gate
 * raw ticks.
 */
#include <stdint.h>

#include <gtest/gtest.h>

#include "api/repeat_gate.h"

namespace {

int64_t g_nowMs = 0;
// The gate reads ticks of 100 ns, 10,000 to the millisecond.
int64_t FakeClock() { return g_nowMs * 10000; }

class RepeatGateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_nowMs = 1'700'000'000'000;
        gate.SetClock(&FakeClock);
    }
    // Offsets count from the fixed base, not from the previous call, so a test can also move time
    // backwards.
    bool PassesAt(int64_t offsetMs, const Olun_WChar* key)
    {
        g_nowMs = 1'700'000'000'000 + offsetMs;
        return !gate.IsRepeatedCommand(key);
    }
    olun::RepeatGate gate;
};

const Olun_WChar kGunMode[] = OLUN_TEXT("SET_O2T_PARAMETER");
const Olun_WChar kPassthrough[] = OLUN_TEXT("EnablePassthrough");

}  // namespace

TEST_F(RepeatGateTest, WindowIsTwoHundredMillisecondsInclusive)
{
    EXPECT_TRUE(PassesAt(0, kGunMode));
    EXPECT_FALSE(PassesAt(200, kGunMode));
    EXPECT_TRUE(PassesAt(401, kGunMode));
    EXPECT_FALSE(PassesAt(601, kGunMode));
    EXPECT_TRUE(PassesAt(602, kGunMode));
}

TEST_F(RepeatGateTest, SuppressedCallsDoNotExtendTheWindow)
{
    std::string passed;
    // If suppressed calls restarted the window, steps of 100 ms would let only the first through.
    for (int64_t t = 0; t <= 700; t += 100) passed += PassesAt(t, kGunMode) ? 'P' : '.';
    EXPECT_EQ(passed, "P..P..P.");  // 0, 300 and 600 pass
}

TEST_F(RepeatGateTest, KeysAreIndependentAndExact)
{
    EXPECT_TRUE(PassesAt(0, kGunMode));
    EXPECT_TRUE(PassesAt(10, kPassthrough));
    EXPECT_TRUE(PassesAt(20, OLUN_TEXT("set_o2t_parameter")));  // case matters
    EXPECT_FALSE(PassesAt(150, kGunMode));
    EXPECT_FALSE(PassesAt(150, kPassthrough));
}

TEST_F(RepeatGateTest, ClearLetsEveryKeyPassAgain)
{
    EXPECT_TRUE(PassesAt(0, kGunMode));
    EXPECT_TRUE(PassesAt(0, kPassthrough));
    gate.Clear();
    EXPECT_TRUE(PassesAt(1, kGunMode));
    EXPECT_TRUE(PassesAt(1, kPassthrough));
}

TEST_F(RepeatGateTest, ClockSetBackKeepsTheKeySuppressedUntilItCatchesUp)
{
    EXPECT_TRUE(PassesAt(10'000, kGunMode));
    EXPECT_FALSE(PassesAt(0, kGunMode));  // ten seconds back
    // Still measured from the pass at 10,000: had the call at 0 been recorded, this one would
    // pass.
    EXPECT_FALSE(PassesAt(10'200, kGunMode));
    EXPECT_TRUE(PassesAt(10'201, kGunMode));
}

TEST(RepeatGateClock, MillisecondsRoundTowardsZero)
{
    static int64_t ticks = 0;
    olun::RepeatGate gate;
    gate.SetClock([] { return ticks; });
    ticks = 2'009'999;  // 200.9999 ms
    EXPECT_FALSE(gate.IsRepeatedCommand(kGunMode));
    ticks = 4'009'999 + 9'999;  // 401.9998 ms: 401 - 200 = 201 > 200
    EXPECT_FALSE(gate.IsRepeatedCommand(kGunMode));
    // Unrounded, the gap is 2,000,001 ticks, just over 200 ms, and would pass.
    ticks = 6'019'999;  // 601.9999 ms -> 601, 200 after 401
    EXPECT_TRUE(gate.IsRepeatedCommand(kGunMode));
}
