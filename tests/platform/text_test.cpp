#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"
#include "test_text.h"

using olun::CodeUnitLess;
using olun::WText;
using olun::testing::Narrow;
using olun::testing::Widen;

// Ordinal order by unsigned 16-bit code unit, a prefix first, wherever the
// first difference falls: inside or after the runs compared four units at
// a time, and in the last unit.
TEST(CodeUnitLess, OrdersByUnsignedCodeUnitWhereverTheTextsDiffer)
{
    struct Case {
        WText a;
        WText b;
        bool less;
    };
    const WText base = Widen("SET_O2T_PARAMETER_HMD_RES");
    std::vector<Case> cases = {
        {Widen(""), Widen(""), false},
        {Widen(""), Widen("A"), true},
        {Widen("FPS"), Widen("FPS"), false},
        {Widen("HMD"), Widen("HMD Name"), true},
        {Widen("HMD Name"), Widen("HMD"), false},
        {Widen("HMD Name"), Widen("HMD Ready"), true},
        {WText(1, 0xFFFF), Widen("A"), false},
        {Widen("A"), WText(1, 0xFFFF), true},
        {Widen("abcd") + WText(1, 0xFFFF), Widen("abcdA"), false},
        {Widen("SET_O2T_PARAMETER_LCTRL_RES"), Widen("SET_O2T_PARAMETER_RCTRL_RES"), true},
    };
    for (size_t at = 0; at < base.size(); ++at) {
        WText later = base;
        later[at] = static_cast<Olun_WChar>(later[at] + 1);
        cases.push_back({base, later, true});
        cases.push_back({later, base, false});
        WText high = base;
        high[at] = 0xD800;  // above every ASCII unit, whatever the sign of the type
        cases.push_back({base, high, true});
    }
    for (const Case& c : cases)
        EXPECT_EQ(CodeUnitLess()(c.a, c.b), c.less) << Narrow(c.a.c_str()) << " < " << Narrow(c.b.c_str());
}
