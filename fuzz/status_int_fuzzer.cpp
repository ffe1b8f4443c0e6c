// The conversion of numeric status texts, against the C library's strtoll
// on the same text: any 16-bit text, whatever its length, gives the same
// number, clamped to the 32-bit range.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fuzz_text.h"
#include "hub/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    olun::fuzz::Input input(data, size);
    const olun::fuzz::WText text = input.Text(size);

    // Units beyond ASCII are neither spaces, signs nor digits for either side.
    std::string narrow;
    for (Olun_WChar c : text) narrow.push_back(c < 0x80 ? static_cast<char>(c) : 'z');
    errno = 0;
    long long expected = strtoll(narrow.c_str(), nullptr, 10);
    if (expected > INT32_MAX) expected = INT32_MAX;
    if (expected < INT32_MIN) expected = INT32_MIN;

    const int32_t got = olun::ParseStatusInt(text.c_str());
    if (got != expected) abort();
    return 0;
}
