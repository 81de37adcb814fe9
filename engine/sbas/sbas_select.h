// SBAS satellite selection: the search table of the 19 GEO PRNs in search
// order, the 4-bit success scorings kept in storage section 14, the walk that
// commands one GEO search at a time (0x0706) and the disables (0x0707) that
// drop redundant, unhealthy or test-mode GEOs.
#pragma once
#include <cstdint>

#include "qbp_msg.h"

#define SBAS_SEL_STORE_TICKS 60        // epochs between scoring stores
#define SBAS_SEL_RECHECK_MAX 2
#define SBAS_SEL_ELEV_LIMIT 0.0072961  // sin^2 of the lowest elevation searched
#define SBAS_SEL_MOVE_KM2 10000.0      // squared distance (km^2) of a position change
#define SBAS_SEL_SCORE_MAX 7
#define SBAS_SEL_STORE_SECTION 14
#define SBAS_SEL_STORE_OP 0x1001u
// Longest walk: two passes over the table (one channel and a test-mode GEO
// could otherwise keep it going).
#define SBAS_SEL_WALK_MAX (2 * 19)

// Life cycle (frame).
void SBAS_SEL_Init(void);
void SBAS_SEL_Start(void);
void SBAS_SEL_Stop(int send_disable);
// 0x0410: takes the stored scorings from payload words 3-7; others ignored.
void SBAS_SEL_Config(const QbpMsg* msg);
// After the datum configuration: read the scorings in place if not yet read.
void SBAS_SEL_ConfigComplete(void);
// Per epoch: scoring store and re-check.
void SBAS_SEL_HandleTick(void);
// Decision step.
void SBAS_SEL_CheckSearch(void);

// Events; masks have bit PRN-120.
void SBAS_SEL_HandlePrnSuccess(uint32_t mask);
void SBAS_SEL_HandlePrnTrackFailure(uint32_t mask);
void SBAS_SEL_HandlePrnAcqFailure(uint32_t mask);
void SBAS_SEL_HandlePrnBadHealth(uint16_t prn);
// Coverage bits 0x1 other band, 0x2 user's band, 0x4 western, 0x8 polar.
void SBAS_SEL_SetPrnCoverageMask(uint16_t prn, uint16_t bits);
void SBAS_SEL_SetPrnTestStatus(uint16_t prn, int on);
// Message type 17: three 67-bit almanacs from *position (14 for a whole
// message); *position is left after the third almanac.
void SBAS_SEL_UpdateGeoAlmanacs(const uint32_t* message, uint16_t* position);

// Queries.
// Index of the PRN's table entry; 0 when absent.
uint16_t SBAS_SEL_GetSearchPrnIndex(uint16_t prn);
// Service provider (health byte >> 4) when the almanac is known, else -1.
int16_t SBAS_SEL_GetServiceProviderId(uint16_t prn);
// Scoring of an SBAS PRN (0..15); 0 outside 120..138.
uint16_t SBAS_SEL_GetScore(uint16_t prn);

// Clears (`SBAS_clear` bits 2 and 8).
void SBAS_SEL_ClearAlmanacData(void);
void SBAS_SEL_ClearPrehistory(void);

// Sends the 0x0706 search request for one SBAS PRN.
void EXT_SBAS_startSearch(uint16_t prn);

// Selection internals (exposed for tests).
uint16_t SBAS_GetChannelsNum(void);
void SBAS_UpdateSearchOrder(void);
// 1: b ranks before a; -1: a ranks before b; 0: no order.
int SBAS_ComparePrnEntries(uint16_t a, uint16_t b);   // table indices
int SBAS_CompareCoverageMasks(uint16_t a, uint16_t b);
int SBAS_CompareElevations(uint16_t a, uint16_t b);
int SBAS_CompareScores(uint16_t a, uint16_t b);
// Squared sine of the GEO's elevation seen from the user, or -1.
double SBAS_GetElevationFactor(uint16_t prn);
int SBAS_CheckTestPrns(void);
int SBAS_RemoveIrrelevantPrns(void);
int SBAS_CheckPositionChange(void);
void SBAS_DoSearch(void);
void SBAS_RemovePrn(uint16_t prn);
void SBAS_CommandClearSearch(void);
