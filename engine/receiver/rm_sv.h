// Satellite visibility: the events other modules raise.
#pragma once

// The user position changed.
void RM_SV_PositionEventHandler(void);
