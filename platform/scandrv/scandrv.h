// Test stand-ins of the spectral daemon's platform.
#pragma once

struct scand_dev_ops;

// Serves the device path through the polling module's character-device
// code on the kernel stand-in; fills ops.
void scandrv_dev_install(const char* path, const char* summary, struct scand_dev_ops* ops);
