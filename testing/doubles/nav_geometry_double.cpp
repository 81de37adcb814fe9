// Double of the heading filter record.
#include "nav_geometry.h"

FLT_HDG FltHdg;
