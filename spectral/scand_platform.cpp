/*
 * Provides the platform setup hook, which does nothing here.
 */
#include "scand.h"

void scand_platform_init(void) {}
