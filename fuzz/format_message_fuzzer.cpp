// FormatMessageText with fuzzed formats, arguments and capacities, against
// a reference written from its documented grammar: the output is the
// reference cut to capacity - 1 units (one unit less when the cut would
// leave a high surrogate at the end), always terminated, and the result is
// its length. A conversion the grammar does not know must not consume an
// argument, which the sanitizers would catch as a read past the list.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "api/format.h"
#include "fuzz_text.h"

namespace {

using olun::fuzz::WText;

constexpr int kMaxConversions = 4;

struct Argument {
    bool isText = false;
    bool isNull = false;
    WText text;
    int32_t number = 0;
};

struct Call {
    Olun_WChar* buffer;
    size_t capacity;
    const Olun_WChar* format;
    const std::vector<Argument>* arguments;
};

const Olun_WChar* TextOf(const Argument& a) { return a.isNull ? nullptr : a.text.c_str(); }

// Passes the arguments with their real types, one variadic call per
// pattern of texts and numbers.
template <int Left, typename... A>
size_t Invoke(const Call& call, size_t next, A... args)
{
    if constexpr (Left == 0) {
        return olun::FormatMessageText(call.buffer, call.capacity, call.format, args...);
    } else {
        if (next == call.arguments->size())
            return olun::FormatMessageText(call.buffer, call.capacity, call.format, args...);
        const Argument& a = (*call.arguments)[next];
        if (a.isText) return Invoke<Left - 1>(call, next + 1, args..., TextOf(a));
        return Invoke<Left - 1>(call, next + 1, args..., static_cast<int>(a.number));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    olun::fuzz::Input input(data, size);
    const size_t capacity = 1 + (input.Byte() | ((input.Byte() & 0x07) << 8));  // 1..2048
    WText format = input.Text(4096);

    // Read the format as the routine does; the arguments it asks for come
    // from the rest of the input. Past the last conversion allowed, the
    // format is cut.
    std::vector<Argument> arguments;
    WText expected;
    static const WText kNull = u"(null)";
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%') {
            expected.push_back(format[i]);
            continue;
        }
        const Olun_WChar next = i + 1 < format.size() ? format[i + 1] : 0;
        const bool text = next == u's' || (next == u'w' && i + 2 < format.size() && format[i + 2] == u's');
        if ((text || next == u'd') && arguments.size() == kMaxConversions) {
            format.resize(i);
            break;
        }
        if (text) {
            Argument a;
            a.isText = true;
            a.isNull = (input.Byte() & 0x0F) == 0;
            if (!a.isNull) a.text = input.Text(1500);
            expected += a.isNull ? kNull : a.text;
            arguments.push_back(std::move(a));
            i += next == u's' ? 1 : 2;
        } else if (next == u'd') {
            Argument a;
            a.number = static_cast<int32_t>(input.Byte() | (input.Byte() << 8) | (input.Byte() << 16) |
                                            (static_cast<uint32_t>(input.Byte()) << 24));
            for (char digit : std::to_string(a.number)) expected.push_back(static_cast<Olun_WChar>(digit));
            arguments.push_back(a);
            i += 1;
        } else if (next == u'%') {
            expected.push_back(u'%');
            i += 1;
        } else {
            expected.push_back(u'%');
        }
    }

    // A guard unit after the buffer: nothing may be written past capacity.
    std::vector<Olun_WChar> buffer(capacity + 1, 0xAAAA);
    const Call call{buffer.data(), capacity, format.c_str(), &arguments};
    const size_t written = Invoke<kMaxConversions>(call, 0);

    if (buffer[capacity] != 0xAAAA) abort();
    size_t keep = expected.size() < capacity - 1 ? expected.size() : capacity - 1;
    if (keep < expected.size() && keep > 0 && expected[keep - 1] >= 0xD800 && expected[keep - 1] <= 0xDBFF) --keep;
    if (written != keep || buffer[written] != 0) abort();
    if (WText(buffer.data(), written) != expected.substr(0, keep)) abort();
    return 0;
}
