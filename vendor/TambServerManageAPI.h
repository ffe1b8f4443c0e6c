// Interface of the server-management library: the status viewer, through
// which commands reach the streaming server and its status entries come back,
// and the host interface through which the viewer reports.
//
// The library is linked at build time. The objects cross the boundary as
// tables of virtual operations, laid out as Visual C++ x64 lays out the
// vendor's classes whatever compiler builds this side (vendor/VendorObject.h).
// The slot of every operation is that of the vendor's header, the operations
// this SDK never calls included: only their number between the used ones
// matters, and it must match the vendor's header. The slots are checked by
// tests/build/layout.
#ifndef OLUN_LINKS_TAMB_SERVER_MANAGE_API_H
#define OLUN_LINKS_TAMB_SERVER_MANAGE_API_H

#include <stdint.h>

#include "Olun_PC_SDK.h"
#include "vendor/VendorObject.h"

#if defined(_WIN32)
#  if defined(TAMB_BUILDING_SERVER_MANAGE_API)
#    define TAMB_SERVER_MANAGE_API __declspec(dllexport)
#  else
#    define TAMB_SERVER_MANAGE_API __declspec(dllimport)
#  endif
#else
#  define TAMB_SERVER_MANAGE_API __attribute__((visibility("default")))
#endif

// The host the status viewer reports to. Every operation does nothing unless
// a host overrides it. OnStatus may be called on any thread; the texts are
// valid only during the call.
//
// Slots: 0 DeletingDestructor, 1 OnStatus, 2-4 OnViewerNotify1-3.
class CTambStatusViewerHost {
public:
    // The host belongs to this SDK, which ends it as a C++ object; the viewer
    // never destroys its host, and this slot, there because the vendor's
    // class has a virtual destructor, does nothing.
    virtual void* DeletingDestructor(uint32_t flags)
    {
        (void)flags;
        return this;
    }
    virtual void OnStatus(const Olun_WChar* name, const Olun_WChar* value)
    {
        (void)name;
        (void)value;
    }
    virtual void OnViewerNotify1(int32_t code, const Olun_WChar* text)
    {
        (void)code;
        (void)text;
    }
    virtual void OnViewerNotify2(int32_t code, const Olun_WChar* text)
    {
        (void)code;
        (void)text;
    }
    virtual void OnViewerNotify3(int32_t code, const Olun_WChar* text)
    {
        (void)code;
        (void)text;
    }

protected:
    ~CTambStatusViewerHost() = default;
};

// The status viewer. The SDK calls only slot 0, SetHost and the two send
// operations; the others belong to the interface and are never called.
//
// Slots: 0 DeletingDestructor, 1 SetHost, 2 IsConnected, 3 SendCommandBool,
// 4 SendCommandInt, 5 SendCommandText. IsConnected and SendCommandInt stand
// for the vendor's operations between the used ones: one each, as in the
// vendor's header.
class CTambStatusViewer {
public:
    // Ends the viewer, and frees it when bit 0 of `flags` is set (the SDK
    // passes 1, through DestroyVendorObject). Afterwards the viewer makes no
    // more calls to its host.
    virtual void* DeletingDestructor(uint32_t flags) = 0;
    // Registers the host; may be called again on a live viewer.
    virtual int32_t SetHost(CTambStatusViewerHost* host) = 0;
    virtual int32_t IsConnected() = 0;
    virtual int32_t SendCommandBool(const Olun_WChar* name, bool value, int32_t flag) = 0;
    virtual int32_t SendCommandInt(const Olun_WChar* name, int32_t value, int32_t flag) = 0;
    virtual int32_t SendCommandText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag) = 0;

protected:
    ~CTambStatusViewer() = default;
};

// Makes a new status viewer, or returns null when none can be made.
extern "C" TAMB_SERVER_MANAGE_API CTambStatusViewer* CreateStatusViewer();

#endif
