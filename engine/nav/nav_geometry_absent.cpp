// The geometry helpers are not built yet: the heading filter record alone.
#include "nav_geometry.h"

FLT_HDG FltHdg;
