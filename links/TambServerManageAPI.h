// Interface of the server-management library: the status viewer, through
// which commands reach the streaming server and its status entries come back,
// and the host interface through which the viewer reports.
//
// The library is linked at build time. Both sides of this header (the SDK and
// whatever library implements the viewer) must be built with one compiler, as
// the objects cross the boundary as C++ objects with virtual operations.
#ifndef OLUN_LINKS_TAMB_SERVER_MANAGE_API_H
#define OLUN_LINKS_TAMB_SERVER_MANAGE_API_H

#include <stdint.h>

#include "Olun_PC_SDK.h"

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
class CTambStatusViewerHost {
public:
    virtual ~CTambStatusViewerHost() {}
    virtual void OnStatus(const Olun_WChar* name, const Olun_WChar* value) { (void)name; (void)value; }
    virtual void OnViewerNotify1(int32_t code, const Olun_WChar* text) { (void)code; (void)text; }
    virtual void OnViewerNotify2(int32_t code, const Olun_WChar* text) { (void)code; (void)text; }
    virtual void OnViewerNotify3(int32_t code, const Olun_WChar* text) { (void)code; (void)text; }
};

// The status viewer. The SDK calls only the destructor, SetHost and the two
// send operations; the others belong to the interface and are never called.
class CTambStatusViewer {
public:
    // Deleting destructor: after it returns the viewer makes no more calls to
    // its host.
    virtual ~CTambStatusViewer() {}
    // Registers the host; may be called again on a live viewer.
    virtual int32_t SetHost(CTambStatusViewerHost* host) = 0;
    virtual int32_t IsConnected() = 0;
    virtual int32_t SendCommandBool(const Olun_WChar* name, bool value, int32_t flag) = 0;
    virtual int32_t SendCommandInt(const Olun_WChar* name, int32_t value, int32_t flag) = 0;
    virtual int32_t SendCommandText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag) = 0;
};

// Makes a new status viewer, or returns null when none can be made.
extern "C" TAMB_SERVER_MANAGE_API CTambStatusViewer* CreateStatusViewer();

#endif
