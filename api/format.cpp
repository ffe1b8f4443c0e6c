#include "api/format.h"

#include <stdint.h>
#include <string.h>

namespace olun {

namespace {

class Writer {
public:
    Writer(Olun_WChar* buffer, size_t capacity) : buffer_(buffer), limit_(capacity - 1) {}

    void Put(Olun_WChar c)
    {
        if (length_ < limit_)
            buffer_[length_++] = c;
        else
            cut_ = true;
    }

    // Every log line with values is formatted on the posting thread, so the
    // plain runs of the format and the texts are copied in bulk, not one
    // checked character at a time.
    void PutRun(const Olun_WChar* run, size_t count)
    {
        const size_t room = limit_ - length_;
        const size_t taken = count < room ? count : room;
        memcpy(buffer_ + length_, run, taken * sizeof(Olun_WChar));
        length_ += taken;
        if (taken < count) cut_ = true;
    }

    void PutText(const Olun_WChar* text)
    {
        Olun_WChar* out = buffer_ + length_;
        Olun_WChar* const end = buffer_ + limit_;
        while (*text != 0 && out != end) *out++ = *text++;
        length_ = static_cast<size_t>(out - buffer_);
        if (*text != 0) cut_ = true;
    }

    void PutDecimal(int32_t number)
    {
        Olun_WChar digits[12];
        int count = 0;
        // Work with the magnitude as unsigned so that INT32_MIN has one.
        uint32_t magnitude = number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
        do {
            digits[count++] = static_cast<Olun_WChar>(u'0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (number < 0) Put(u'-');
        while (count > 0) Put(digits[--count]);
    }

    size_t Finish()
    {
        // A high surrogate whose partner did not fit would leave a broken
        // character at the end of the line.
        if (cut_ && length_ > 0) {
            const auto last = static_cast<uint16_t>(buffer_[length_ - 1]);
            if (last >= 0xD800 && last <= 0xDBFF) --length_;
        }
        buffer_[length_] = 0;
        return length_;
    }

private:
    Olun_WChar* buffer_;
    size_t limit_;
    size_t length_ = 0;
    bool cut_ = false;
};

}  // namespace

size_t FormatMessageTextV(Olun_WChar* buffer, size_t capacity, const Olun_WChar* format, va_list arguments)
{
    if (buffer == nullptr || capacity == 0) return 0;
    Writer out(buffer, capacity);
    if (format == nullptr) return out.Finish();
    static const Olun_WChar kNull[] = OLUN_TEXT("(null)");
    for (const Olun_WChar* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            const Olun_WChar* run = p;
            while (p[1] != 0 && p[1] != u'%') ++p;
            out.PutRun(run, static_cast<size_t>(p + 1 - run));
            continue;
        }
        const Olun_WChar next = p[1];
        if (next == u's' || (next == u'w' && p[2] == u's')) {
            const auto* text = va_arg(arguments, const Olun_WChar*);
            out.PutText(text != nullptr ? text : kNull);
            p += next == u's' ? 1 : 2;
        } else if (next == u'd') {
            out.PutDecimal(static_cast<int32_t>(va_arg(arguments, int)));
            p += 1;
        } else if (next == u'%') {
            out.Put(u'%');
            p += 1;
        } else {
            // Unknown or trailing percent sign: copied, nothing consumed.
            out.Put(u'%');
        }
    }
    return out.Finish();
}

size_t FormatMessageText(Olun_WChar* buffer, size_t capacity, const Olun_WChar* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const size_t written = FormatMessageTextV(buffer, capacity, format, arguments);
    va_end(arguments);
    return written;
}

}  // namespace olun
