// Fix and satellite reports.
#pragma once

// Builds and publishes the fix message 0x0206.
void NAV_sendFix(void);
// Builds and publishes the satellite message 0x0207.
void NAV_sendSatData(void);
