/*
 * Prints the SDK's version text, narrowed unit by unit, and its number.
 */
#include <stdio.h>

#include "Olun_PC_SDK.h"

int main(void)
{
    const Olun_WChar* version = Olun_SDKVersion();
    printf("Olun PC SDK ");
    for (; *version; ++version) putchar((char)*version);
    printf(" (%d)\n", (int)Olun_Version());
    return 0;
}
