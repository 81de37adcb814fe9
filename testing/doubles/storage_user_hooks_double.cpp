/*
 * Plays the user layer's hooks from the settings in g_storageHooks. A hook overwrites a field only
 * when its setting differs from the neutral value, so after a reset the caller's defaults pass
 * through unchanged.
 */
#include "storage_user_hooks_double.h"

#include <cstring>

#include "sapp.h"

StorageHooksDouble g_storageHooks;

namespace {
char g_version[7];
}

const char* User_VersionString = g_version;

void storage_hooks_double_reset(void)
{
    g_storageHooks = StorageHooksDouble();
    g_version[0] = 0;
}

void USER_SDK_SA_init(SAPP_FACTORY_DEFAULTS* record)
{
    ++g_storageHooks.saInitCalls;
    // strncpy adds no terminator when the text fills all 6 characters, so byte 6 is set by hand:
    // "ABCDEFGH" becomes "ABCDEF".
    strncpy(g_version, g_storageHooks.userVersion.c_str(), 6);
    g_version[6] = 0;
    if (g_storageHooks.navMode >= 0)
        record->navMode = g_storageHooks.navMode;
}

void USER_SDK_SA_com_init(SAPP_COM_DEFAULTS* ports, uint16_t count)
{
    if (count == 0)
        return;
    if (g_storageHooks.port1Baud)
        ports[0].baud = g_storageHooks.port1Baud;
    if (g_storageHooks.port1Mask)
        ports[0].items[0] = g_storageHooks.port1Mask & 0xFFFF;
}

uint16_t USER_getComSubsHostedPortsNum(void)
{
    return g_storageHooks.hostedPorts;
}

void USER_fsh_config(FSH_CONFIGURATION* config)
{
    if (g_storageHooks.flushInterval != -32768)
        config->flushInterval = g_storageHooks.flushInterval;
    if (g_storageHooks.sectors)
        config->sectors = g_storageHooks.sectors;
}
