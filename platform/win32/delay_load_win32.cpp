// The loader of this library's delayed imports: the server-management
// library, TambServerManageAPI.dll, is linked at build time as a delayed
// import (the link gives the SDK a descriptor and a thunk for each function
// it imports, see CMakeLists.txt). The loader does not look for it when the
// SDK is loaded; the first call of an imported function comes here, and this
// loads the file of that name from the SDK's own folder, by its full path,
// with the search for its own dependencies limited to that folder and the
// system's (LoadModule). The system's search order (the program's folder,
// the working directory, PATH) is never consulted, so a copy planted in the
// working directory is never loaded, and a plug-in folder that holds the
// SDK with the vendor's two libraries works with a plain LoadLibraryW of the
// SDK's full path.
//
// The same entry, __delayLoadHelper2, is what Visual C++'s /DELAYLOAD and
// lld-link call; this one replaces the toolchain's (delayimp), which loads
// by bare name through the search order.
#include <windows.h>
// After windows.h, which it needs.
#include <delayimp.h>

#include <atomic>

#include "platform/module.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

#if !defined(_MSC_VER)
// The delay-load descriptors end with a null one, as the PE format lays them
// out, for the tools that walk them from the delay-import directory
// (cmake/fill-delay-import-directory fills it after the link). The link's
// one descriptor, from the delayed-import library, is in section .text$2;
// GNU ld sorts the .text$ sections by name, so this one comes right after
// it. Visual C++'s link and lld make the whole table themselves.
extern "C" {
__attribute__((section(".text$2z"), used, aligned(4))) const ImgDelayDescr olunDelayImportEnd = {};
}
#endif

namespace olun::plat {

namespace {

// The libraries loaded here, given back at unload. The SDK has one delayed
// import; a few slots leave room.
constexpr int kMaxImported = 4;
std::atomic<HMODULE> g_imported[kMaxImported];

void Remember(HMODULE module)
{
    for (std::atomic<HMODULE>& slot : g_imported) {
        HMODULE empty = nullptr;
        if (slot.compare_exchange_strong(empty, module)) return;
    }
}

// What an import resolves to when its library or the function is missing:
// a function that returns 0 (null) whatever it is called with. Every
// function the SDK imports from the server-management library is a factory
// that may give none (CreateStatusViewer); Olun_Init then goes on without a
// status viewer. Not remembered in the import table, so a later call tries
// again.
void* MissingImport() { return nullptr; }

FARPROC Missing() { return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(&MissingImport)); }

char* ImageAddress(DWORD rva) { return reinterpret_cast<char*>(&__ImageBase) + rva; }

}  // namespace

void ReleaseImportedLibraries()
{
    for (std::atomic<HMODULE>& slot : g_imported) {
        if (HMODULE module = slot.exchange(nullptr)) FreeLibrary(module);
    }
}

}  // namespace olun::plat

extern "C" FARPROC WINAPI __delayLoadHelper2(PCImgDelayDescr descriptor, FARPROC* slot)
{
    using namespace olun::plat;
    if (descriptor == nullptr || slot == nullptr || (descriptor->grAttrs & dlattrRva) == 0) return Missing();
    // The module handle the link reserved for this library, shared by its
    // functions; the first thread to load it keeps its handle there.
    auto* cached = reinterpret_cast<HMODULE*>(ImageAddress(descriptor->rvaHmod));
    HMODULE module = static_cast<HMODULE>(
        InterlockedCompareExchangePointer(reinterpret_cast<void**>(cached), nullptr, nullptr));
    if (module == nullptr) {
        olun::WText name;
        for (const char* c = ImageAddress(descriptor->rvaDLLName); *c != '\0'; ++c)
            name.push_back(static_cast<unsigned char>(*c));
        module = static_cast<HMODULE>(LoadModule(SiblingLibraryPath(name.c_str())));
        if (module == nullptr) return Missing();
        void* earlier = InterlockedCompareExchangePointer(reinterpret_cast<void**>(cached), module, nullptr);
        if (earlier != nullptr) {
            FreeLibrary(module);  // another thread came first
            module = static_cast<HMODULE>(earlier);
        } else {
            Remember(module);
        }
    }
    // The slot's place in the import address table gives the function's
    // entry in the name table beside it.
    const auto* addresses = reinterpret_cast<const IMAGE_THUNK_DATA*>(ImageAddress(descriptor->rvaIAT));
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(ImageAddress(descriptor->rvaINT));
    const IMAGE_THUNK_DATA& entry = names[reinterpret_cast<const IMAGE_THUNK_DATA*>(slot) - addresses];
    FARPROC function = nullptr;
    if (IMAGE_SNAP_BY_ORDINAL(entry.u1.Ordinal)) {
        function = GetProcAddress(module, MAKEINTRESOURCEA(IMAGE_ORDINAL(entry.u1.Ordinal)));
    } else {
        const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(
            ImageAddress(static_cast<DWORD>(entry.u1.AddressOfData)));
        function = GetProcAddress(module, reinterpret_cast<const char*>(byName->Name));
    }
    if (function == nullptr) return Missing();
    InterlockedExchangePointer(reinterpret_cast<void**>(slot), reinterpret_cast<void*>(function));
    return function;
}
