// UTF-8 <-> UTF-16 for the Windows side of the test support.
#ifndef OLUN_TESTS_SUPPORT_OS_HELPERS_WIN32_H
#define OLUN_TESTS_SUPPORT_OS_HELPERS_WIN32_H

#include <string>

namespace olun::testing {

std::wstring WideFromUtf8(const std::string& text);
std::string Utf8FromWide(const std::wstring& text);

}  // namespace olun::testing

#endif
