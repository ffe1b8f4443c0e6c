// Interface of the pipe-variable client library, which exchanges named
// variables with the streaming server over a named pipe, and of the host
// through which the client reports.
//
// The library is loaded at run time from the SDK's own folder and reached
// through its one export, "CreatePipeVarClient". The objects cross the
// boundary as tables of virtual operations, laid out as Visual C++ x64 lays
// out the vendor's classes whatever compiler builds this side
// (vendor/VendorObject.h). The slot of every operation is that of the vendor's
// header, the operations this SDK never calls included: only their number
// between the used ones matters, and it must match the vendor's header. The
// slots are checked by tests/build/layout.
#ifndef OLUN_LINKS_MEKRA_PIPE_VAR_CLIENT_H
#define OLUN_LINKS_MEKRA_PIPE_VAR_CLIENT_H

#include <stdarg.h>
#include <stdint.h>

#include "Olun_PC_SDK.h"
#include "vendor/VendorObject.h"

// Type codes of OnVariableChanged.
enum MekraVariableType : int32_t {
    kMekraVariableBool = 1,
    kMekraVariableInt = 2,
    kMekraVariableFloat = 3,
    kMekraVariableText = 4,
};

// The host the client reports to; every operation does nothing unless a host
// overrides it. The notifications may come on any thread, the client's own
// I/O thread included, and stop once the client's Stop has returned.
//
// Slots: 0 DeletingDestructor, 1 OnLog, 2 OnVariableChanged,
// 3 OnConnectionChanged, 4 OnClientNotify.
class CMekraPipeVarClientHost {
public:
    // The host belongs to this SDK, which ends it as a C++ object; the client
    // never destroys its host, and this slot, there because the vendor's
    // class has a virtual destructor, does nothing.
    virtual void* DeletingDestructor(uint32_t flags)
    {
        (void)flags;
        return this;
    }
    // A printf-style wide format and its arguments; `first` and `second` are
    // the client's own (a level and a source line number).
    virtual void OnLog(int32_t first, int32_t second, const Olun_WChar* format, va_list arguments)
    {
        (void)first;
        (void)second;
        (void)format;
        (void)arguments;
    }
    // A variable changed on the server; for kMekraVariableText GetVariable of
    // `name` then returns the new value.
    virtual void OnVariableChanged(const Olun_WChar* name, int32_t typeCode)
    {
        (void)name;
        (void)typeCode;
    }
    // Nonzero: the pipe is connected; 0: it is not.
    virtual void OnConnectionChanged(int32_t state) { (void)state; }
    virtual void OnClientNotify(int32_t code) { (void)code; }

protected:
    ~CMekraPipeVarClientHost() = default;
};

// The client object. The SDK calls slot 0, DoInit, Start, Stop, the two
// SetVariable forms and GetVariable; the rest belong to the interface.
//
// Slots: 0 DeletingDestructor, 1 DoInit, 2 Start, 3 Stop, 4 IsConnected,
// 5 SetVariableBool, 6 SetVariableInt, 7 SetVariableText, 8 GetVariableBool,
// 9 GetVariable. IsConnected, SetVariableInt and GetVariableBool stand for
// the vendor's operations between the used ones: one each, as in the
// vendor's header.
class CMekraPipeVarClient {
public:
    // Ends the client, and frees it when bit 0 of `flags` is set (the SDK
    // passes 1, through DestroyVendorObject).
    virtual void* DeletingDestructor(uint32_t flags) = 0;
    // Binds the host and the pipe name; nonzero on success.
    virtual int32_t DoInit(CMekraPipeVarClientHost* host, const Olun_WChar* pipeName) = 0;
    // Starts connecting (and reconnecting) in the background; nonzero on success.
    virtual int32_t Start() = 0;
    // Stops the client; no host call follows once it has returned.
    virtual void Stop() = 0;
    virtual int32_t IsConnected() = 0;
    // The vendor's two SetVariable overloads, under a name each (see
    // VendorObject.h); call them as SetVariable.
    virtual int32_t SetVariableBool(const Olun_WChar* name, bool value, int32_t flag) = 0;
    virtual int32_t SetVariableInt(const Olun_WChar* name, int32_t value, int32_t flag) = 0;
    virtual int32_t SetVariableText(const Olun_WChar* name, const Olun_WChar* text, int32_t flag) = 0;
    virtual int32_t GetVariableBool(const Olun_WChar* name, bool* value) = 0;
    // Copies the variable's current value as null-terminated text into
    // `buffer` of `capacity` characters (cut to fit); nonzero when it did.
    virtual int32_t GetVariable(const Olun_WChar* name, Olun_WChar* buffer, int32_t capacity) = 0;

    int32_t SetVariable(const Olun_WChar* name, bool value, int32_t flag) { return SetVariableBool(name, value, flag); }
    int32_t SetVariable(const Olun_WChar* name, const Olun_WChar* text, int32_t flag)
    {
        return SetVariableText(name, text, flag);
    }

protected:
    ~CMekraPipeVarClient() = default;
};

// The library's one export: takes no arguments, returns a new client.
extern "C" typedef CMekraPipeVarClient* (*CreatePipeVarClientFn)();

#endif
