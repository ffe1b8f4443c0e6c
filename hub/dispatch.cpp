#include "hub/dispatch.h"

#include "platform/text.h"

namespace olun {

constexpr StatusCodeRow kStatusCodeTable[14] = {
    {OLUN_TEXT("Streaming graphic info"), OLUN_TEXT("2001"), false},
    {OLUN_TEXT("HMD Ready"), OLUN_TEXT("2003"), false},
    {OLUN_TEXT("HMD Name"), OLUN_TEXT("2004"), false},
    {OLUN_TEXT("FPS"), OLUN_TEXT("2005"), true},
    {OLUN_TEXT("ConnectType"), OLUN_TEXT("2006"), true},
    {OLUN_TEXT("Server Version"), OLUN_TEXT("2007"), false},
    {OLUN_TEXT("Battery"), OLUN_TEXT("2102"), false},
    {OLUN_TEXT("ServerState"), OLUN_TEXT("2105"), true},
    {OLUN_TEXT("SET_O2T_PARAMETER_HMD_RES"), OLUN_TEXT("3001"), false},
    {OLUN_TEXT("SET_O2T_PARAMETER_RCTRL_RES"), OLUN_TEXT("3002"), false},
    {OLUN_TEXT("SET_O2T_PARAMETER_LCTRL_RES"), OLUN_TEXT("3003"), false},
    {OLUN_TEXT("GET_O2T_PARAMETER_HMD_RES"), OLUN_TEXT("3011"), false},
    {OLUN_TEXT("GET_O2T_PARAMETER_RCTRL_RES"), OLUN_TEXT("3012"), false},
    {OLUN_TEXT("GET_O2T_PARAMETER_LCTRL_RES"), OLUN_TEXT("3013"), false},
};

namespace {

constexpr size_t kRows = sizeof kStatusCodeTable / sizeof kStatusCodeTable[0];

// The length of every row's name, so that the search compares a name in full
// only with the rows of its own length; most names the server sends that
// are not in the table are told apart by their length alone.
struct RowNameLengths {
    size_t of[kRows];
};
constexpr RowNameLengths kRowNameLengths = [] {
    RowNameLengths lengths{};
    for (size_t i = 0; i < kRows; ++i) lengths.of[i] = std::char_traits<Olun_WChar>::length(kStatusCodeTable[i].name);
    return lengths;
}();

}  // namespace

const StatusCodeRow* FindStatusRow(WTextView name)
{
    for (size_t i = 0; i < kRows; ++i) {
        if (kRowNameLengths.of[i] == name.size() && WTextView(kStatusCodeTable[i].name, name.size()) == name)
            return &kStatusCodeTable[i];
    }
    return nullptr;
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

void DispatchStatus(const std::atomic<StatusCallback>& statusCallback, StatusValues& values, WTextView name,
                    const Olun_WChar* value)
{
    // Read once: the callback that was tested is the one that is called.
    const StatusCallback callback = statusCallback.load();
    if (callback == nullptr) return;
    const StatusCodeRow* row = FindStatusRow(name);
    if (row == nullptr) return;
    if (row->numeric) {
        const int32_t number = ParseStatusInt(value);
        // valueLock nests inside the statusLock the worker holds, and is
        // released before the callback, which may read values itself.
        values.Record(row->code, number);
    }
    callback(row->code, value);
}

}  // namespace olun
