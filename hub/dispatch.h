// Translation of the server's status names into the application's status
// codes, and the store of the three numeric statuses.
#ifndef OLUN_HUB_DISPATCH_H
#define OLUN_HUB_DISPATCH_H

#include <stdint.h>

#include "Olun_PC_SDK.h"
#include "hub/wtext.h"

namespace olun {

struct StatusCodeRow {
    const Olun_WChar* name;
    const Olun_WChar* code;
    bool numeric;
};

// The fixed table; exact, case-sensitive names.
extern const StatusCodeRow kStatusCodeTable[14];

// Row for `name`, or null when the name is not in the table.
const StatusCodeRow* FindStatusRow(WTextView name);

// Decimal conversion of a numeric status text: leading white space, an
// optional sign, digits up to the first other character; no digits gives 0,
// a number outside the 32-bit range gives the nearest limit.
int32_t ParseStatusInt(const Olun_WChar* text);

}  // namespace olun

#endif
