// Engine build-up and take-down: the subsystem table, the feature table and
// the start-up defaults read from the configuration.
#pragma once
#include <cstdint>

#include "krn_upcalls.h"   // kavex_main, kavex_stop

// A start or activation operation.
typedef void (*KAVEX_START_OP)(void);

// The part of the subsystem table that USER_default_subsystems fills.
typedef struct KAVEX_DEFAULT_SUBSYSTEMS {
    KAVEX_START_OP ma;      // chip link
    KAVEX_START_OP com;     // host port
    KAVEX_START_OP user1;   // spare
    KAVEX_START_OP user2;
    KAVEX_START_OP user3;
} KAVEX_DEFAULT_SUBSYSTEMS;

typedef struct KAVEX_SUBSYSTEMS {
    KAVEX_START_OP pgml;          // log playback
    KAVEX_START_OP navigation;
    KAVEX_START_OP storableApp;
    KAVEX_START_OP esp;           // self-prediction
    KAVEX_DEFAULT_SUBSYSTEMS dflt;
} KAVEX_SUBSYSTEMS;

extern KAVEX_SUBSYSTEMS kavex_subsystems;

#define KAVEX_FEATURE_SLOTS 8

// Slots 1..8: SBAS, extended ephemeris, self-prediction, NMEA, assistance,
// geoid, raw navigation data, user.
typedef struct FeatureTable {
    KAVEX_START_OP slot[KAVEX_FEATURE_SLOTS];
} FeatureTable;

void Kavex_start_init(void);
void Kavex_start_MA(void);
void Kavex_activate_features(void);
void Kavex_start_subsystems(void);
void Kavex_stop_subsystems(void);

void create_subsystem_PGML(void);
void create_subsystem_Navigation(void);
void create_subsystem_Storable_APP(void);
void create_subsystem_ESP(void);
void create_subsystem_MA(void);
void create_subsystem_COM(void);
void activate_feature_SBAS(void);
void activate_feature_RAWDATA(void);

// ------------------------------------------------ start-up defaults
void USER_default_subsystems(KAVEX_DEFAULT_SUBSYSTEMS* table);
void USER_default_features(FeatureTable* table);
// 1 when self-prediction is configured ("Kavex:Esp" not 0).
int UI_isFeatureESP(void);

extern uint16_t _ESP_days;   // "Kavex:Esp", 16 bits; 0 off
extern uint16_t _ESP_pri;    // "Kavex:EspPriority", 16 bits
