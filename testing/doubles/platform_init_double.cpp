// Test double of the engine's platform set-up run by QPOS_Init.
#include "krn_upcalls.h"

int g_qposPlatformInitCalls = 0;

int _QPOS_Init(void)
{
    ++g_qposPlatformInitCalls;
    return 0;
}
