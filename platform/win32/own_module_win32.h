// The Win32 backend's own: the module that holds this library's code.
#ifndef OLUN_PLATFORM_WIN32_OWN_MODULE_WIN32_H
#define OLUN_PLATFORM_WIN32_OWN_MODULE_WIN32_H

#include <windows.h>

namespace olun::plat {

// Without counting a reference on it.
inline HMODULE Win32OwnModule()
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&Win32OwnModule), &self))
        return nullptr;
    return self;
}

}  // namespace olun::plat

#endif
