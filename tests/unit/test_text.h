// Wide text in test assertions: readable narrow copies of ASCII wide texts.
#ifndef OLUN_TESTS_UNIT_TEST_TEXT_H
#define OLUN_TESTS_UNIT_TEST_TEXT_H

#include <string>

#include "Olun_PC_SDK.h"

inline std::string Narrow(const Olun_WChar* text)
{
    std::string out;
    for (; text != nullptr && *text != 0; ++text) {
        const auto c = static_cast<unsigned>(*text);
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}

inline std::basic_string<Olun_WChar> Widen(const std::string& text)
{
    return std::basic_string<Olun_WChar>(text.begin(), text.end());
}

#endif
