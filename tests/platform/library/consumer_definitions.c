/* Compiled as a program that links the testing library compiles: it links
 * the SDK's code without being part of it, so the public header must declare
 * the exports for static linking here, not export them. */
#include "Olun_PC_SDK.h"

#if defined(OLUN_BUILDING_SDK)
#  error "OLUN_BUILDING_SDK reached a target that only links the SDK's code"
#endif
#if !defined(OLUN_STATIC)
#  error "the testing library does not declare the exports for static linking (OLUN_STATIC)"
#endif

int32_t OlunConsumerVersion(void) { return Olun_Version(); }
