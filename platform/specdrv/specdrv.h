// Test stand-ins of the spectral daemon's platform.
#pragma once

struct specd_dev_ops;

// Serves the device path through the polling module's character-device
// code on the kernel stand-in; fills ops.
void specdrv_dev_install(const char* path, const char* summary, struct specd_dev_ops* ops);
