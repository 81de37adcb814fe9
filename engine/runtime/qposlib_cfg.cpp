// Engine-side configuration wrappers.
#include "qposlib.h"

#include <cstring>

#include "krn_upcalls.h"

// Forwards the engine's configuration calls to the KSF_Cfg functions with their results unchanged,
// except for the string copy, which goes through a local buffer so that dst is written only when
// the whole value fits.
int QPOSLIB_CfgStringIsEmpty(const char* key) { return KSF_CfgStringIsEmpty(key); }

char* QPOSLIB_CfgGetStringCopy(const char* key, char* dst, uint32_t size, int unused) {
    (void)unused;
    char value[QPOSLIB_CFG_STRING_MAX];
    if (!dst || !KSF_CfgGetStringCopy(key, value, sizeof value))
        return nullptr;
    size_t len = strnlen(value, sizeof value);
    // Equal lengths fail too, as the terminator needs a byte: size 4 takes "abc" but not "abcd".
    if (len >= sizeof value || len >= size)
        return nullptr;
    memcpy(dst, value, len + 1);
    return dst;
}

double QPOSLIB_CfgGetDouble(const char* key, double def) { return KSF_CfgGetDouble(key, def); }

int32_t QPOSLIB_CfgGetInt32(const char* key, int32_t def) { return KSF_CfgGetInt32(key, def); }

int16_t QPOSLIB_CfgGetBoolean(const char* key, int16_t def) { return KSF_CfgGetBoolean(key, def); }

int QPOSLIB_CfgReadInt32(const char* key, int32_t* out) { return KSF_CfgReadInt32(key, out); }

int QPOSLIB_CfgReadDouble(const char* key, double* out) { return KSF_CfgReadDouble(key, out); }
