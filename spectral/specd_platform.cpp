/*
 * Provides the setup hook main calls first; it does nothing here.
 */
#include "specd.h"

void specd_platform_init(void) {}
