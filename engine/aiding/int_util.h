// Satellite integrity class read from the integrity tables of a section 4
// message (or a record with the same layout from word 0).
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Tables from message word 6: kind k (0..2) in words 6 + 13 k .. 18 + 13 k,
// four 4-bit entries a word (entry 0 in the lowest nibble). Entry of a PRN:
// GPS 1..32 the PRN, SBAS 120..138 PRN - 87.
#define INT_TABLE_W_FIRST 6
#define INT_KIND_WORDS 13
#define INT_KINDS 3
// Words a message must hold for every kind to be read.
#define INT_MSG_MIN_WORDS (INT_TABLE_W_FIRST + INT_KINDS * INT_KIND_WORDS)

// Class of the PRN's entry in table `kind`: -1 (values 0, 1), 0 (value 2),
// 1 (values 3, 4). Any other PRN or kind is reported by assertion and gives
// 0 without reading the tables; entry values above 4 give 0.
int16_t INT_get_integrity_status(const QbpMsg* msg, uint16_t kind, uint16_t prn);
