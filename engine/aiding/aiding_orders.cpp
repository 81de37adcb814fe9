// The ordering tables start empty; the features' activations fill them.
#include "aiding_orders.h"

EEOD_INTERFACE EEOD_interface;
ESPOD_INTERFACE ESPOD_interface;
