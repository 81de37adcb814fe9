// Acquisition search planning: pending events.
#pragma once

// Runs the pending search-plan update when an event asks for one.
void RM_AQ_processEvents(void);
