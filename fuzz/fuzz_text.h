// Fuzz input as 16-bit texts: two bytes a code unit, little-endian.
#ifndef OLUN_FUZZ_FUZZ_TEXT_H
#define OLUN_FUZZ_FUZZ_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/text.h"

namespace olun::fuzz {

using olun::WText;

// Reads the input front to back; what runs out reads as zero.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    Olun_WChar Unit()
    {
        const uint8_t low = Byte();
        return static_cast<Olun_WChar>(low | (Byte() << 8));
    }
    // A text of up to `maxUnits` units that ends at a zero unit or when the
    // input does; never holds a zero unit.
    WText Text(size_t maxUnits)
    {
        WText out;
        while (out.size() < maxUnits && pos_ + 1 < size_) {
            const Olun_WChar c = Unit();
            if (c == 0) break;
            out.push_back(c);
        }
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace olun::fuzz

#endif
