// Time transfer record (armed by time keeping, read by the PPS commands).
#include "rm_tt.h"

RM_TT_DATA RM_TT_data;
