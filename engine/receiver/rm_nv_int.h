// Last good fix: helpers shared by its source files.
#pragma once
#include <cstddef>
#include <cstdint>

// Three int32 values (ECEF X, Y, Z) from word k on.
void RM_NV_putXyz(uint16_t* w, size_t k, int32_t x, int32_t y, int32_t z);
// NavState has a valid fix this epoch.
bool RM_NV_fixValid(void);
// RM_NV_storeFsh with the operation bits of the pending flash copy (what a
// refused copy is sent again with).
void RM_NV_storeFshAgain(void);
