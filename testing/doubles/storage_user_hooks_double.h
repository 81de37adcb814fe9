// Test double of the user hooks the storable application calls (engine
// build-up and user layer): factory-default and port-default hooks, the
// hosted-port count and the flash configuration hook. Tests set what the
// hooks apply.
#pragma once
#include <cstdint>
#include <string>

struct StorageHooksDouble {
    uint16_t hostedPorts = 1;
    std::string userVersion;          // copied into User_VersionString by USER_SDK_SA_init
    int16_t flushInterval = -32768;   // applied by USER_fsh_config unless -32768
    int16_t sectors = 0;              // applied by USER_fsh_config when not 0
    uint32_t port1Baud = 0;           // applied to port 1 by USER_SDK_SA_com_init when not 0
    uint32_t port1Mask = 0;           // applied to port 1's first item when not 0
    int16_t navMode = -1;             // applied to the navigation mode when not -1
    int saInitCalls = 0;
};
extern StorageHooksDouble g_storageHooks;
void storage_hooks_double_reset(void);
