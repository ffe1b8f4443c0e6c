/*
 * Tests the step that turns a status entry into a callback: the name is looked up in the code
 * table, a numeric row's text is parsed and kept under its code, and the callback gets the code
 * with the text as it came. The parser and the table are tested alone first, then the whole step
 * through the local Dispatch, on one thread. Records go to the shared Recorder, so it has to be
 * reset before its contents are compared.
 */
#include <stdint.h>

#include <atomic>

#include <gtest/gtest.h>

#include "hub/dispatch.h"
#include "recorder.h"

using olun::StatusValues;
using olun::testing::Narrow;
using olun::testing::Recorder;
using olun::testing::Widen;

TEST(ParseStatusInt, DecimalConversionTable)
{
    struct Case {
        const Olun_WChar* text;
        int32_t expected;
    };
    // Leading white space and one sign are skipped, then digits are read up to the first other
    // character: "59 fps" gives 59, while "+ 5" gives 0 because a space follows the sign. Values
    // out of range stop at the nearest limit, so 2147483648 gives INT32_MAX; a long run of leading
    // zeros is no overflow.
    const Case cases[] = {
        {OLUN_TEXT("60"), 60},
        {OLUN_TEXT("  \t\n72"), 72},
        {OLUN_TEXT("+5"), 5},
        {OLUN_TEXT("-17"), -17},
        {OLUN_TEXT("59 fps"), 59},
        {OLUN_TEXT("12abc34"), 12},
        {OLUN_TEXT("abc"), 0},
        {OLUN_TEXT(""), 0},
        {OLUN_TEXT("-"), 0},
        {OLUN_TEXT("+ 5"), 0},
        {OLUN_TEXT("2147483647"), INT32_MAX},
        {OLUN_TEXT("2147483648"), INT32_MAX},
        {OLUN_TEXT("-2147483648"), INT32_MIN},
        {OLUN_TEXT("-2147483649"), INT32_MIN},
        {OLUN_TEXT("99999999999999999999999999"), INT32_MAX},
        {OLUN_TEXT("-99999999999999999999999999"), INT32_MIN},
        {OLUN_TEXT("000000000000000000000042"), 42},
    };
    for (const Case& c : cases) EXPECT_EQ(olun::ParseStatusInt(c.text), c.expected) << Narrow(c.text);
}

TEST(StatusCodeTable, NamesMatchExactlyAndCodesAreTheDocumentedOnes)
{
    struct Case {
        const char* name;
        const char* code;  // empty: not in the table
        bool numeric;
    };
    const Case cases[] = {
        {"Streaming graphic info", "2001", false},
        {"HMD Ready", "2003", false},
        {"HMD Name", "2004", false},
        {"FPS", "2005", true},
        {"ConnectType", "2006", true},
        {"Server Version", "2007", false},
        {"Battery", "2102", false},
        {"ServerState", "2105", true},
        {"SET_O2T_PARAMETER_HMD_RES", "3001", false},
        {"SET_O2T_PARAMETER_RCTRL_RES", "3002", false},
        {"SET_O2T_PARAMETER_LCTRL_RES", "3003", false},
        {"GET_O2T_PARAMETER_HMD_RES", "3011", false},
        {"GET_O2T_PARAMETER_RCTRL_RES", "3012", false},
        {"GET_O2T_PARAMETER_LCTRL_RES", "3013", false},
        {"fps", "", false},
        {"FPS ", "", false},
        {"HMD", "", false},
        {"", "", false},
        // The longest names, and names that begin with them and go on.
        {"SET_O2T_PARAMETER_LCTRL_REX", "", false},
        {"SET_O2T_PARAMETER_LCTRL_RES_", "", false},
        {"Streaming graphic info and more", "", false},
    };
    for (const Case& c : cases) {
        const olun::WText name = Widen(c.name);
        const auto* row = olun::FindStatusRow(name.c_str());
        // Both overloads must give the same row, or null alike. This stands before the split below
        // so that unknown names are covered too.
        EXPECT_EQ(olun::FindStatusRow(olun::WTextView(name)), row) << c.name;
        if (*c.code == 0) {
            EXPECT_EQ(row, nullptr) << c.name;
            continue;
        }
        // ASSERT, not EXPECT: the row is read next, and a null one would crash the run.
        ASSERT_NE(row, nullptr) << c.name;
        EXPECT_EQ(Narrow(row->code), c.code);
        EXPECT_EQ(row->numeric, c.numeric) << c.name;
    }
}

namespace {

bool ValueOf(StatusValues& values, const char* code, int32_t* out) { return values.Read(Widen(code), out); }

// The worker's step for one entry: the callback read once, the entry
// translated (and a numeric value recorded), the callback called.
void Dispatch(const std::atomic<StatusCallback>& statusCallback, StatusValues& values, olun::WTextView name,
              const Olun_WChar* value)
{
    // One load serves both the check and the call; with two, another thread could store null in
    // between.
    const StatusCallback callback = statusCallback.load();
    // Leaves before TranslateStatus, so without a callback no value is recorded either.
    if (callback == nullptr) return;
    if (const Olun_WChar* code = olun::TranslateStatus(values, name, value)) callback(code, value);
}

}  // namespace

// The worker's step is taken here directly, with a store and a callback of
// the test's own, the recorder standing for the application's callback.
TEST(DispatchStatus, CallsBackWithTheCodeAndTheUnchangedValue)
{
    Recorder::Get().Reset();
    StatusValues values;
    const std::atomic<StatusCallback> callback{&Recorder::Status};
    Dispatch(callback, values, OLUN_TEXT("FPS"), OLUN_TEXT("60"));
    Dispatch(callback, values, OLUN_TEXT("FPS"), OLUN_TEXT("59 fps"));
    Dispatch(callback, values, OLUN_TEXT("ConnectType"), OLUN_TEXT("wireless"));
    Dispatch(callback, values, OLUN_TEXT("HMD Name"), OLUN_TEXT("Olun One"));
    Dispatch(callback, values, OLUN_TEXT("hmd name"), OLUN_TEXT("dropped"));
    Dispatch(callback, values, OLUN_TEXT("Unknown"), OLUN_TEXT("dropped"));
    EXPECT_EQ(Recorder::Get().Records(),
              (std::vector<std::string>{"2005=60", "2005=59 fps", "2006=wireless", "2004=Olun One"}));
    // No entry above yields -7, so a Read that returns true without writing shows up. The second
    // FPS entry has replaced 60 by 59.
    int32_t value = -7;
    ASSERT_TRUE(ValueOf(values, "2005", &value));
    EXPECT_EQ(value, 59);
    ASSERT_TRUE(ValueOf(values, "2006", &value));
    EXPECT_EQ(value, 0);  // letters only record 0, and the text still goes out
    EXPECT_FALSE(ValueOf(values, "2004", &value));
}

TEST(DispatchStatus, WithoutACallbackNothingIsRecorded)
{
    StatusValues values;
    const std::atomic<StatusCallback> none{nullptr};
    Dispatch(none, values, OLUN_TEXT("FPS"), OLUN_TEXT("60"));
    int32_t value = -7;
    EXPECT_FALSE(ValueOf(values, "2005", &value));
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(value, -7);
}
