/* The status viewer in C, exported under the server-management library's
 * factory name: its table is the one Visual C++ makes for the vendor's
 * class, and it reports to its host by the host's slot indices. */
#include <stdbool.h>
#include <stddef.h>
#include <stdlib.h>

#define FOREIGN_OBJECTS_IMPLEMENTATION
#include "foreign_objects.h"

/* Slots of the host's table that the viewer calls. */
enum { kHostOnStatus = 1, kHostNotify1 = 2, kHostNotify2 = 3, kHostNotify3 = 4 };

typedef void (*OnStatusFn)(void* host, const uint16_t* name, const uint16_t* value);
typedef void (*NotifyFn)(void* host, int32_t code, const uint16_t* text);

struct Viewer;

/* The vendor's class, slot by slot. Slots 2 and 4 are the vendor's
 * operations that the SDK never calls: a call there is recorded as wrong. */
struct ViewerTable {
    void* (*DeletingDestructor)(struct Viewer* self, uint32_t flags);
    int32_t (*SetHost)(struct Viewer* self, void* host);
    int32_t (*Slot2)(struct Viewer* self);
    int32_t (*SendCommandBool)(struct Viewer* self, const uint16_t* name, bool value, int32_t flag);
    int32_t (*Slot4)(struct Viewer* self);
    int32_t (*SendCommandText)(struct Viewer* self, const uint16_t* name, const uint16_t* text, int32_t flag);
};
_Static_assert(offsetof(struct ViewerTable, SendCommandText) == 5 * sizeof(void*), "one pointer per slot");

struct Viewer {
    const struct ViewerTable* table;
    void* host;
};

/* The viewer the pushes go to: the last one made and not yet destroyed. */
static struct Viewer* g_live;

static void* DeletingDestructor(struct Viewer* self, uint32_t flags)
{
    RecordEvent("DeletingDestructor %u", (unsigned)flags);
    CallHook("DeletingDestructor");
    if (g_live == self) g_live = NULL;
    self->host = NULL;
    if (flags & 1) free(self);
    return self;
}

static int32_t SetHost(struct Viewer* self, void* host)
{
    RecordEvent("SetHost %s", host != NULL ? "host" : "<null>");
    self->host = host;
    CallHook("SetHost");
    return 1;
}

static int32_t Slot2(struct Viewer* self)
{
    (void)self;
    RecordEvent("wrong slot 2");
    return 0;
}

static int32_t Slot4(struct Viewer* self)
{
    (void)self;
    RecordEvent("wrong slot 4");
    return 0;
}

static int32_t SendCommandBool(struct Viewer* self, const uint16_t* name, bool value, int32_t flag)
{
    (void)self;
    char n[256];
    RecordEvent("SendCommandBool %s %d %d", Narrow(name, n, sizeof n), value ? 1 : 0, (int)flag);
    CallHook("SendCommandBool");
    return 1;
}

static int32_t SendCommandText(struct Viewer* self, const uint16_t* name, const uint16_t* text, int32_t flag)
{
    (void)self;
    char n[256], t[512];
    RecordEvent("SendCommandText %s %s %d", Narrow(name, n, sizeof n), Narrow(text, t, sizeof t), (int)flag);
    CallHook("SendCommandText");
    return 1;
}

static const struct ViewerTable kViewerTable = {
    DeletingDestructor, SetHost, Slot2, SendCommandBool, Slot4, SendCommandText,
};

FOREIGN_EXPORT struct Viewer* CreateStatusViewer(void)
{
    struct Viewer* viewer = (struct Viewer*)calloc(1, sizeof *viewer);
    if (viewer == NULL) return NULL;
    viewer->table = &kViewerTable;
    g_live = viewer;
    RecordEvent("CreateStatusViewer");
    return viewer;
}

FOREIGN_EXPORT const char* ForeignViewerEvents(void) { return g_events; }

FOREIGN_EXPORT void ForeignViewerSetHook(ForeignHookFn hook) { g_hook = hook; }

FOREIGN_EXPORT int ForeignViewerPushStatus(const uint16_t* name, const uint16_t* value)
{
    if (g_live == NULL || g_live->host == NULL) return 0;
    ((OnStatusFn)FOREIGN_HOST_SLOT(g_live->host, kHostOnStatus))(g_live->host, name, value);
    return 1;
}

FOREIGN_EXPORT int ForeignViewerPushNotifications(void)
{
    static const uint16_t kText[] = {'F', 'P', 'S', 0};
    if (g_live == NULL || g_live->host == NULL) return 0;
    void* host = g_live->host;
    ((NotifyFn)FOREIGN_HOST_SLOT(host, kHostNotify1))(host, 1, kText);
    ((NotifyFn)FOREIGN_HOST_SLOT(host, kHostNotify2))(host, 2, kText);
    ((NotifyFn)FOREIGN_HOST_SLOT(host, kHostNotify3))(host, 3, kText);
    return 1;
}
