/* The pipe-variable client in C, exported under the pipe-variable client
 * library's factory name: its table is the one Visual C++ makes for the
 * vendor's class, and it reports to its host by the host's slot indices. */
#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h>

#define FOREIGN_OBJECTS_IMPLEMENTATION
#include "foreign_objects.h"

/* Slots of the host's table that the client calls. */
enum { kHostOnLog = 1, kHostOnVariableChanged = 2, kHostOnConnectionChanged = 3, kHostOnClientNotify = 4 };

/* In these signatures the host is an explicit first argument, since C has no implicit object
   pointer to pass to a C++ member function. */
typedef void (*OnLogFn)(void* host, int32_t first, int32_t second, const uint16_t* format, va_list arguments);
typedef void (*OnVariableChangedFn)(void* host, const uint16_t* name, int32_t typeCode);
typedef void (*OnConnectionChangedFn)(void* host, int32_t state);
typedef void (*OnClientNotifyFn)(void* host, int32_t code);

struct Client;

/* The vendor's class, slot by slot. Slots 4, 6 and 8 are the vendor's
 * operations that the SDK never calls: a call there is recorded as wrong. */
struct ClientTable {
    void* (*DeletingDestructor)(struct Client* self, uint32_t flags);
    int32_t (*DoInit)(struct Client* self, void* host, const uint16_t* pipeName);
    int32_t (*Start)(struct Client* self);
    void (*Stop)(struct Client* self);
    int32_t (*Slot4)(struct Client* self);
    int32_t (*SetVariableBool)(struct Client* self, const uint16_t* name, bool value, int32_t flag);
    int32_t (*Slot6)(struct Client* self);
    int32_t (*SetVariableText)(struct Client* self, const uint16_t* name, const uint16_t* text, int32_t flag);
    int32_t (*Slot8)(struct Client* self);
    int32_t (*GetVariable)(struct Client* self, const uint16_t* name, uint16_t* buffer, int32_t capacity);
};
/* Ten pointers without padding put the last member at index 9; a member added or removed before it
   breaks the build here instead of shifting calls to the wrong slot. */
_Static_assert(offsetof(struct ClientTable, GetVariable) == 9 * sizeof(void*), "one pointer per slot");

/* kMaxUnits counts the terminating zero, so a stored name or value holds at most 255 units of
   text. */
enum { kMaxVariables = 16, kMaxUnits = 256 };

struct Variable {
    uint16_t name[kMaxUnits];
    uint16_t value[kMaxUnits];
};

/* The table pointer has to stay the first member: the caller finds the table by reading the
   pointer at the object's own address. */
struct Client {
    const struct ClientTable* table;
    void* host;
    bool started;
    int variableCount;
    struct Variable variables[kMaxVariables];
};

/* The client the pushes go to: the last one made and not yet destroyed. */
static struct Client* g_live;

/* Stops at the first difference or at the end of `a`. For "ab" and "abc" it ends on 0 against 'c',
   so a mere prefix doesn't count as equal. */
static bool SameText(const uint16_t* a, const uint16_t* b)
{
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

static size_t WideLength(const uint16_t* text)
{
    size_t n = 0;
    while (text[n] != 0) ++n;
    return n;
}

/* Truncates to fit and always terminates: 300 units into a capacity of 256 become 255 and a zero.
   The capacity must be at least 1, because 0 - 1 wraps around in size_t. */
static void CopyText(uint16_t* to, const uint16_t* from, size_t capacity)
{
    size_t n = WideLength(from);
    if (n > capacity - 1) n = capacity - 1;
    memcpy(to, from, n * sizeof *to);
    to[n] = 0;
}

static void* DeletingDestructor(struct Client* self, uint32_t flags)
{
    RecordEvent("DeletingDestructor %u", (unsigned)flags);
    CallHook("DeletingDestructor");
    /* Cleared after the hook, so a push from inside the hook still reaches the host. Destroying an
       older client leaves a newer live one in place. */
    if (g_live == self) g_live = NULL;
    /* Bit 0 asks for the memory to be released too; with flags 0 the object's storage stays
       allocated. */
    if (flags & 1) free(self);
    return self;
}

static int32_t DoInit(struct Client* self, void* host, const uint16_t* pipeName)
{
    char p[256];
    RecordEvent("DoInit %s %s", host != NULL ? "host" : "<null>", Narrow(pipeName, p, sizeof p));
    /* Stored ahead of the hook, so that a push made from inside DoInit already finds the new host. */
    self->host = host;
    CallHook("DoInit");
    return host != NULL ? 1 : 0;
}

static int32_t Start(struct Client* self)
{
    RecordEvent("Start");
    CallHook("Start");
    self->started = self->host != NULL;
    return self->started ? 1 : 0;
}

/* Only the started flag changes; the host pointer stays set. */
static void Stop(struct Client* self)
{
    RecordEvent("Stop");
    CallHook("Stop");
    self->started = false;
}

static int32_t WrongSlot(int slot)
{
    RecordEvent("wrong slot %d", slot);
    return 0;
}
static int32_t Slot4(struct Client* self)
{
    (void)self;
    return WrongSlot(4);
}
static int32_t Slot6(struct Client* self)
{
    (void)self;
    return WrongSlot(6);
}
static int32_t Slot8(struct Client* self)
{
    (void)self;
    return WrongSlot(8);
}

/* Records the call without storing the value: GetVariable answers only from what
   ForeignPipePushVariable has kept. */
static int32_t SetVariableBool(struct Client* self, const uint16_t* name, bool value, int32_t flag)
{
    (void)self;
    char n[256];
    RecordEvent("SetVariableBool %s %d %d", Narrow(name, n, sizeof n), value ? 1 : 0, (int)flag);
    CallHook("SetVariableBool");
    return 1;
}

static int32_t SetVariableText(struct Client* self, const uint16_t* name, const uint16_t* text, int32_t flag)
{
    (void)self;
    char n[256], t[512];
    RecordEvent("SetVariableText %s %s %d", Narrow(name, n, sizeof n), Narrow(text, t, sizeof t), (int)flag);
    CallHook("SetVariableText");
    return 1;
}

static int32_t GetVariable(struct Client* self, const uint16_t* name, uint16_t* buffer, int32_t capacity)
{
    char n[256];
    RecordEvent("GetVariable %s %d", Narrow(name, n, sizeof n), (int)capacity);
    CallHook("GetVariable");
    /* The capacity is checked while still signed; a negative one cast to size_t would become huge
       and defeat the truncation in CopyText. */
    if (name == NULL || buffer == NULL || capacity <= 0) return 0;
    for (int i = 0; i < self->variableCount; ++i) {
        if (SameText(self->variables[i].name, name)) {
            CopyText(buffer, self->variables[i].value, (size_t)capacity);
            return 1;
        }
    }
    /* An unknown name leaves the buffer untouched. The lookup follows the hook, so a variable
       pushed from inside the hook is found by this same call. */
    return 0;
}

/* The initializers are positional and must follow the member order of ClientTable; swapping two of
   the same type would compile and misroute calls. */
static const struct ClientTable kClientTable = {
    DeletingDestructor, DoInit, Start, Stop, Slot4, SetVariableBool, Slot6, SetVariableText, Slot8, GetVariable,
};

FOREIGN_EXPORT struct Client* CreatePipeVarClient(void)
{
    /* Zeroed memory gives a client with no host and no variables, so pushes return 0 until DoInit
       supplies a host. */
    struct Client* client = (struct Client*)calloc(1, sizeof *client);
    if (client == NULL) return NULL;
    client->table = &kClientTable;
    g_live = client;
    RecordEvent("CreatePipeVarClient");
    return client;
}

/* Hands out the record itself, not a copy: the text grows with later calls, and the pointer is
   good only while this library stays loaded. */
FOREIGN_EXPORT const char* ForeignPipeEvents(void) { return g_events; }

FOREIGN_EXPORT void ForeignPipeSetHook(ForeignHookFn hook) { g_hook = hook; }

/* The host of the live client from DoInit on: a client may report while it
 * starts and while it stops. */
static void* LiveHost(void) { return g_live != NULL ? g_live->host : NULL; }

FOREIGN_EXPORT int ForeignPipePushConnection(int32_t state)
{
    void* host = LiveHost();
    if (host == NULL) return 0;
    ((OnConnectionChangedFn)FOREIGN_HOST_SLOT(host, kHostOnConnectionChanged))(host, state);
    return 1;
}

FOREIGN_EXPORT int ForeignPipePushVariable(const uint16_t* name, int32_t typeCode, const uint16_t* value)
{
    void* host = LiveHost();
    if (host == NULL || name == NULL || value == NULL) return 0;
    struct Variable* slot = NULL;
    for (int i = 0; i < g_live->variableCount && slot == NULL; ++i)
        if (SameText(g_live->variables[i].name, name)) slot = &g_live->variables[i];
    if (slot == NULL) {
        /* With 16 names stored, a further new name returns 0 and the host isn't told; a name
           already stored can still be updated. */
        if (g_live->variableCount == kMaxVariables) return 0;
        slot = &g_live->variables[g_live->variableCount++];
        CopyText(slot->name, name, kMaxUnits);
    }
    CopyText(slot->value, value, kMaxUnits);
    ((OnVariableChangedFn)FOREIGN_HOST_SLOT(host, kHostOnVariableChanged))(host, name, typeCode);
    return 1;
}

/* A va_list can only be started inside a variadic function, hence this wrapper. It ends once the
   host returns, so the host must use the arguments during the call. */
static void PassLog(void* host, int32_t first, int32_t second, const uint16_t* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    ((OnLogFn)FOREIGN_HOST_SLOT(host, kHostOnLog))(host, first, second, format, arguments);
    va_end(arguments);
}

FOREIGN_EXPORT int ForeignPipePushLog(void)
{
    /* Spelled out unit by unit because a wide literal has 32-bit characters on Linux, while the
       host takes 16-bit units. */
    static const uint16_t kFormat[] = {'c', 'o', 'n', 'n', 'e', 'c', 't', 'e', 'd',
                                       ' ', '%', 'd', ' ', '%', 'l', 's', 0};
    static const uint16_t kPipe[] = {'p', 'i', 'p', 'e', 0};
    void* host = LiveHost();
    if (host == NULL) return 0;
    /* The 7 answers %d and kPipe answers %ls, so a host that reads %ls as 16-bit text formats
       "connected 7 pipe". */
    PassLog(host, 2, 120, kFormat, 7, kPipe);
    ((OnClientNotifyFn)FOREIGN_HOST_SLOT(host, kHostOnClientNotify))(host, 9);
    return 1;
}
