// Byte-order layouts of the QBP messages that may leave the engine (chip
// line, QBP binary host port, protocol log) and the converter between host
// order and link order.
//
// Link order is little-endian field by field. Buffers in link order are word
// arrays like any message (see qbp_msg.h): their byte view (byte 2k = high
// byte of word k) is the link byte sequence. A field of code 2 (16-bit) or
// 4 (32-bit) has its bytes reversed, a QBP double (code 6) each of its three
// words byte-exchanged, a byte (code 1) is left as it is; the conversion is
// therefore the same in both directions, only the order in which the id,
// length and selector are read differs.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

// Field codes.
enum { QBP_FC_BYTE = 1, QBP_FC_WORD = 2, QBP_FC_LONG = 4, QBP_FC_DOUBLE = 6 };

// The layout (NUL-terminated field codes) that converts `msg`, read in host
// order (fromLink 0) or link order (fromLink 1); null when none. With `name`
// the layout's name is returned as well. A track message (0x0201) takes the
// 12- or 16-channel layout by its own payload length (the 16-channel one
// for a length that is neither).
const char* QBP_GetLayout(const uint16_t* msg, int fromLink, const char** name);

// Size in bytes that a layout covers (sum of its fields).
uint32_t qbp_layout_bytes(const char* layout);

// Converts one message. dst and src may be the same buffer; a null one of
// them means the other. fromLink 0: src in host order, dst gets link order;
// fromLink 1: src in link order, dst gets host order. The walk covers the
// layout but never more than the message's own words (plen + 3, read in the
// source's order); message words after the layout are copied unchanged.
// Returns 0, or -1 when there is no layout or both buffers are null.
int QBP_ConvertEndianness(uint16_t* dst, uint16_t* src, int fromLink);

// As above, walking no further than maxWords words of either buffer.
int QBP_ConvertEndiannessN(uint16_t* dst, const uint16_t* src, int fromLink, uint32_t maxWords);

// Catalogue walk for tests and tools: the i-th layout (0 ..), its name, and
// one id (and selector word 3, or -1) that selects it; null past the end.
const char* qbp_layout_at(int i, const char** name, uint16_t* id, int* selector);
