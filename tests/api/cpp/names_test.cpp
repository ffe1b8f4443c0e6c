// The C++ layer's names, its text codec and its rule for the link's lines,
// without a server: the names against the one table, the codec against the
// SDK's own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "code_table.h"
#include "olun/pc_sdk.hpp"
#include "platform/utf.h"

using olun::Device;
using olun::Status;
using olun::Text;
using olun::testing::ReadTable;
using olun::testing::TableRow;

namespace {

// What the layer's lists give, in their order, against the table's rows.
template <typename Value>
std::vector<std::pair<std::string, Value>> FromTable(const std::string& kind)
{
    std::vector<std::pair<std::string, Value>> out;
    for (const TableRow& row : ReadTable(kind)) {
        if constexpr (std::is_same_v<Value, std::string>)
            out.emplace_back(row.Upper(), row.fields[1]);
        else
            out.emplace_back(row.Upper(), static_cast<Value>(std::stol(row.fields[kind == "status" ? 0 : 1])));
    }
    return out;
}

// The layer sees the build's exceptions setting (the tests of what differs
// between the two run in the build they are for).
static_assert(OLUN_PC_SDK_EXCEPTIONS == OLUN_TEST_EXCEPTIONS, "OLUN_PC_SDK_EXCEPTIONS does not follow the compiler");

// A few names spelled out: the C++ spelling of the table's words.
static_assert(static_cast<int32_t>(Status::kFps) == 2005);
static_assert(static_cast<int32_t>(Status::kGetParameterRightControllerResult) == 3012);
static_assert(static_cast<int32_t>(Device::kLeftController) == OLUN_DEVICE_LEFT_CONTROLLER);
static_assert(olun::kInitPipeLinkFailed == -2 && olun::kCommandSent == 1 && olun::kValueNone == 0);
static_assert(olun::kVersion == 20240829);
static_assert(olun::status_name(Status::kHmdName) == "HMD_NAME");
static_assert(olun::server_name(Status::kServerState) == "ServerState");
static_assert(olun::is_numeric(Status::kConnectType) && !olun::is_numeric(Status::kBattery));
static_assert(olun::code_text(Status::kBattery) == Text(OLUN_TEXT("2102")));
static_assert(olun::parse_code(OLUN_TEXT("2105")) == Status::kServerState);

}  // namespace

TEST(CppNames, EveryStatusOfTheTableHasItsNameServerNameCodeTextAndKind)
{
    const std::vector<TableRow> rows = ReadTable("status");
    ASSERT_EQ(rows.size(), 14u) << "tools/code_names/table.txt not found at " OLUN_CODE_TABLE;
    std::vector<int32_t> listed;
#define OLUN_TEST_STATUS(NAME, Name, number, server, numeric) listed.push_back(number);
    OLUN_STATUS_LIST(OLUN_TEST_STATUS)
#undef OLUN_TEST_STATUS
    ASSERT_EQ(listed.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const TableRow& row = rows[i];
        const auto code = static_cast<Status>(std::stoi(row.fields[0]));
        SCOPED_TRACE(row.fields[0]);
        EXPECT_EQ(static_cast<int32_t>(code), listed[i]);
        EXPECT_EQ(olun::status_name(code), row.Upper());
        EXPECT_EQ(olun::server_name(code), row.fields[2]);
        EXPECT_EQ(olun::is_numeric(code), row.fields[3] == "numeric");
        EXPECT_EQ(olun::from_status_viewer(code), row.fields[4] == "viewer");
        EXPECT_EQ(olun::to_utf8(olun::code_text(code)), row.fields[0]);
        EXPECT_EQ(olun::parse_code(olun::code_text(code)), code);
    }
}

TEST(CppNames, DevicesResultsVersionsAndLinesAreThoseOfTheTable)
{
    std::vector<std::pair<std::string, int32_t>> devices, results;
    std::vector<std::pair<std::string, std::string>> lines;
#define OLUN_TEST_DEVICE(NAME, Name, value) devices.emplace_back(#NAME, static_cast<int32_t>(Device::k##Name));
    OLUN_DEVICE_LIST(OLUN_TEST_DEVICE)
#undef OLUN_TEST_DEVICE
#define OLUN_TEST_RESULT(NAME, Name, value) results.emplace_back(#NAME, olun::k##Name);
    OLUN_RESULT_LIST(OLUN_TEST_RESULT)
#undef OLUN_TEST_RESULT
#define OLUN_TEST_LINE(NAME, Name, line) lines.emplace_back(#NAME, olun::to_utf8(olun::k##Name##Line));
    OLUN_LINE_LIST(OLUN_TEST_LINE)
#undef OLUN_TEST_LINE
    EXPECT_EQ(devices, FromTable<int32_t>("device"));
    EXPECT_EQ(results, FromTable<int32_t>("result"));
    EXPECT_EQ(lines, FromTable<std::string>("line"));

    const std::vector<TableRow> versions = ReadTable("version");
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(std::to_string(olun::kVersion), versions[0].fields[1]);
    EXPECT_EQ(olun::to_utf8(olun::kSdkVersion), versions[1].fields[1]);
    // The library says what the names say.
    EXPECT_EQ(olun::version(), olun::kVersion);
    EXPECT_EQ(olun::sdk_version(), olun::kSdkVersion);
}

TEST(CppNames, CodeTextsAndCodesTheTableDoesNotKnow)
{
    const auto unknown = static_cast<Status>(2999);
    EXPECT_EQ(olun::status_name(unknown), "");
    EXPECT_EQ(olun::server_name(unknown), "");
    EXPECT_TRUE(olun::code_text(unknown).empty());
    EXPECT_FALSE(olun::is_numeric(unknown));

    const struct {
        Text text;
        std::optional<Status> code;
    } cases[] = {
        {OLUN_TEXT("2005"), Status::kFps},
        {OLUN_TEXT("2999"), unknown},
        {OLUN_TEXT("0000"), static_cast<Status>(0)},
        {OLUN_TEXT("205"), std::nullopt},
        {OLUN_TEXT("20050"), std::nullopt},
        {OLUN_TEXT("2a05"), std::nullopt},
        {OLUN_TEXT(" 205"), std::nullopt},
        {OLUN_TEXT("FPS"), std::nullopt},
        {OLUN_TEXT(""), std::nullopt},
        {OLUN_TEXT("\xFF10\xFF10\xFF10\xFF11"), std::nullopt},  // full-width digits
    };
    for (const auto& c : cases) EXPECT_EQ(olun::parse_code(c.text), c.code) << olun::to_utf8(c.text);

    // No value before anything was recorded, and none for a code that is
    // not numeric or no code at all.
    for (const Status code : {Status::kFps, Status::kHmdName, static_cast<Status>(-1), static_cast<Status>(10000)})
        EXPECT_EQ(olun::status_value(code), std::nullopt) << static_cast<int32_t>(code);
}

// An entry's value as a number: a whole decimal number that fits, nothing
// else.
TEST(CppNames, AValueIsANumberOnlyWhenItIsAWholeOne)
{
    const struct {
        Text text;
        std::optional<int> value;
    } cases[] = {
        {OLUN_TEXT("72"), 72},
        {OLUN_TEXT("0"), 0},
        {OLUN_TEXT("-1"), -1},
        {OLUN_TEXT("+5"), 5},
        {OLUN_TEXT("007"), 7},
        {OLUN_TEXT("2147483647"), 2147483647},
        {OLUN_TEXT("-2147483648"), -2147483647 - 1},
        {OLUN_TEXT("2147483648"), std::nullopt},
        {OLUN_TEXT("-2147483649"), std::nullopt},
        {OLUN_TEXT("99999999999999999999"), std::nullopt},
        {OLUN_TEXT(""), std::nullopt},
        {OLUN_TEXT("-"), std::nullopt},
        {OLUN_TEXT("+-1"), std::nullopt},
        {OLUN_TEXT(" 72"), std::nullopt},
        {OLUN_TEXT("72 fps"), std::nullopt},
        {OLUN_TEXT("7.5"), std::nullopt},
        {OLUN_TEXT("OK"), std::nullopt},
        {OLUN_TEXT("\xFF17\xFF12"), std::nullopt},  // full-width digits
    };
    for (const auto& c : cases) {
        EXPECT_EQ(olun::parse_int(c.text), c.value) << olun::to_utf8(c.text);
        const olun::StatusEntry entry{Status::kBattery, "BATTERY", c.text, OLUN_TEXT("2102")};
        EXPECT_EQ(entry.value_int(), c.value) << olun::to_utf8(c.text);
    }
}

// A callback may be move-only; made from nothing callable it is empty, and
// it keeps what it holds until it goes.
TEST(CppNames, CallbacksTakeMoveOnlyCallablesAndKnowWhenTheyAreEmpty)
{
    auto count = std::make_shared<int>(0);
    olun::Callback<void(int)> add = [count, owned = std::make_unique<int>(10)](int n) { *count += n + *owned; };
    ASSERT_TRUE(add);
    add(1);
    olun::Callback<void(int)> moved = std::move(add);
    moved(2);
    EXPECT_EQ(*count, 23);
    EXPECT_EQ(count.use_count(), 2);
    moved = nullptr;
    EXPECT_FALSE(moved);
    EXPECT_EQ(count.use_count(), 1);

    void (*no_function)(int) = nullptr;
    const std::function<void(int)> no_std_function;
    EXPECT_FALSE(olun::Callback<void(int)>(no_function));
    EXPECT_FALSE(olun::Callback<void(int)>(no_std_function));
    EXPECT_FALSE(olun::Callback<void(int)>());
    EXPECT_TRUE(olun::Callback<void(int)>(std::function<void(int)>([](int) {})));
}

// The one rule of the link's state: whole lines, line feed included.
TEST(CppNames, TheLinksStateFollowsItsOwnLinesOnly)
{
    const struct {
        Text line;
        std::optional<bool> state;
    } cases[] = {
        {OLUN_TEXT("[TambPipeClient] Connect Ready \n"), true},
        {OLUN_TEXT("[TambPipeClient] Not Connect \n"), false},
        {OLUN_TEXT("[TambPipeClient]DoRelease() start"), false},
        {OLUN_TEXT("[TambPipeClient]DoRelease() end"), false},
        {OLUN_TEXT("[TambPipeClient] Connect Ready "), std::nullopt},
        {OLUN_TEXT("[TambPipeClient] Connect Ready\n"), std::nullopt},
        {OLUN_TEXT("[TambPipeClient]Connect Ready \n"), std::nullopt},
        {OLUN_TEXT("[TambPipeClient] Connect Ready \n\n"), std::nullopt},
        {OLUN_TEXT("[TambPipeClient]DoRelease() start\n"), std::nullopt},
        {OLUN_TEXT("[TambPipeClient]SetVariable() pipe is not connected"), std::nullopt},
        {OLUN_TEXT(""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(olun::link_state_after(c.line), c.state) << olun::to_utf8(c.line);
}

// The layer carries a copy of the SDK's codec (its own header cannot include
// the SDK's sources): both give the same for every kind of input.
TEST(CppNames, TheTextCodecAgreesWithTheSdks)
{
    const std::string utf8[] = {
        "",
        "plain ASCII",
        "\xC3\xA9t\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80",  // two, three and four bytes
        "\x80 stray continuation",
        "\xC0\xAF overlong two",
        "\xE0\x80\xAF overlong three",
        "\xF0\x80\x80\xAF overlong four",
        "\xED\xA0\x80 an encoded surrogate",
        "\xF4\x90\x80\x80 above U+10FFFF",
        "\xF5\x80\x80\x80 F5",
        "\xE2\x98 cut short",
        "cut at the end \xF0\x9F\x98",
        "\xC3",
        std::string("a\0b", 3),
    };
    for (const std::string& text : utf8) {
        EXPECT_EQ(olun::from_utf8(text), olun::utf::WideFromUtf8(text)) << text;
        EXPECT_EQ(olun::to_utf8(olun::from_utf8(text)), olun::utf::WideToUtf8(olun::utf::WideFromUtf8(text)));
    }
    const olun::OwnedText utf16[] = {
        OLUN_TEXT("plain"),
        olun::OwnedText{0xD83D, 0xDE00},            // a pair
        olun::OwnedText{0xD800},                    // a lone high surrogate
        olun::OwnedText{0xDC00, 'x'},               // a lone low surrogate
        olun::OwnedText{0xDE00, 0xD83D},            // a pair out of order
        olun::OwnedText{'a', 0xD83D, 'b', 0xFFFF},  // a high surrogate before a letter
        olun::OwnedText{'a', 0, 'b'},
    };
    for (const olun::OwnedText& text : utf16) EXPECT_EQ(olun::to_utf8(text), olun::utf::WideToUtf8(text));
}
