// Run-time configuration changes (KSF_SvcSetConfigSetting, in ksf_svc.h).
#pragma once
#include <cstdint>

// Code of a key in the table of keys a change acts on; 0 for other keys.
int32_t KSF_SvcConfigKeyCode(const char* key);
