#include "hub/dispatch.h"

#include "Olun_PC_SDK_codes.h"

#include <bit>

#include "platform/assert.h"
#include "platform/text.h"

namespace olun {

// From the one table of names (include/Olun_PC_SDK_codes.h, generated from
// tools/code_names/table.txt), in its order.
#define OLUN_STATUS_CODE_ROW(NAME, Name, number, server, numeric) \
  {OLUN_TEXT(server), OLUN_STATUS_##NAME, (numeric) != 0},
constexpr StatusCodeRow kStatusCodeTable[kStatusRows] = {OLUN_STATUS_LIST(OLUN_STATUS_CODE_ROW)};
#undef OLUN_STATUS_CODE_ROW

namespace {

constexpr size_t kRows = sizeof kStatusCodeTable / sizeof kStatusCodeTable[0];

constexpr size_t NameLength(const Olun_WChar* name) { return std::char_traits<Olun_WChar>::length(name); }

constexpr size_t kLongestName = [] {
    size_t longest = 0;
    for (const StatusCodeRow& row : kStatusCodeTable)
        longest = NameLength(row.name) > longest ? NameLength(row.name) : longest;
    return longest;
}();

// For each length a name of the table has, its rows of that length (bit i:
// row i), so that the search compares a name in full only with the rows of
// its own length: most names the server sends that are not in the table are
// told apart by their length alone, in one step.
struct RowsByLength {
    uint32_t of[kLongestName + 1];
};
constexpr RowsByLength kRowsByLength = [] {
    RowsByLength rows{};
    for (size_t i = 0; i < kRows; ++i) rows.of[NameLength(kStatusCodeTable[i].name)] |= uint32_t{1} << i;
    return rows;
}();
static_assert(kRows <= 32);

}  // namespace

const StatusCodeRow* FindStatusRow(WTextView name)
{
    if (name.size() > kLongestName) return nullptr;
    for (uint32_t rows = kRowsByLength.of[name.size()]; rows != 0; rows &= rows - 1) {
        const StatusCodeRow& row = kStatusCodeTable[std::countr_zero(rows)];
        if (WTextView(row.name, name.size()) == name) return &row;
    }
    return nullptr;
}

const StatusCodeRow* FindStatusRow(const Olun_WChar* name)
{
    size_t length = 0;
    while (length <= kLongestName && name[length] != 0) ++length;
    return FindStatusRow(WTextView(name, length));
}

namespace {

// CodeUnitLess of two of the table's names, at compile time.
constexpr bool NameBefore(const Olun_WChar* a, const Olun_WChar* b)
{
    for (; *a != 0 && *a == *b; ++a, ++b) {
    }
    return static_cast<uint16_t>(*a) < static_cast<uint16_t>(*b);
}

struct NameOrder {
    size_t rowAt[kRows];   // by rank: the row's index in the table
    size_t rankOf[kRows];  // by the row's index in the table: its rank
};
constexpr NameOrder kNameOrder = [] {
    NameOrder order{};
    for (size_t i = 0; i < kRows; ++i) {
        size_t at = i;
        for (; at > 0 && NameBefore(kStatusCodeTable[i].name, kStatusCodeTable[order.rowAt[at - 1]].name); --at)
            order.rowAt[at] = order.rowAt[at - 1];
        order.rowAt[at] = i;
    }
    for (size_t rank = 0; rank < kRows; ++rank) order.rankOf[order.rowAt[rank]] = rank;
    return order;
}();

}  // namespace

size_t StatusNameRank(const StatusCodeRow& row)
{
    const auto index = static_cast<size_t>(&row - kStatusCodeTable);
    OLUN_ASSERT(index < kRows);
    return kNameOrder.rankOf[index];
}

const StatusCodeRow& StatusRowOfNameRank(size_t rank)
{
    OLUN_ASSERT(rank < kRows);
    return kStatusCodeTable[kNameOrder.rowAt[rank]];
}

namespace {

bool IsSpace(Olun_WChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r'; }

}  // namespace

int32_t ParseStatusInt(const Olun_WChar* text)
{
    while (IsSpace(*text)) ++text;
    bool negative = false;
    if (*text == u'+' || *text == u'-') {
        negative = *text == u'-';
        ++text;
    }
    // Accumulate as a magnitude and stop growing it past the 32-bit range, so
    // that any number of digits is read without overflow.
    constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;
    int64_t magnitude = 0;
    for (; *text >= u'0' && *text <= u'9'; ++text) {
        magnitude = magnitude * 10 + (*text - u'0');
        if (magnitude > kLimit) magnitude = kLimit;
    }
    if (negative) return static_cast<int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
}

const Olun_WChar* TranslateStatus(StatusValues& values, WTextView name, const Olun_WChar* value)
{
    const StatusCodeRow* row = FindStatusRow(name);
    if (row == nullptr) return nullptr;
    // valueLock is released before the callback, which may read values
    // itself.
    if (row->numeric) values.Record(row->code, ParseStatusInt(value));
    return row->code;
}

}  // namespace olun
