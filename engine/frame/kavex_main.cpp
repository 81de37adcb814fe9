// Engine build-up and take-down: fills the subsystem table, starts the chip
// link, activates the protocol packages and the features, starts the other
// subsystems in order; the stop takes them down in a fixed order.
#include "kavex_main.h"

#include <cstring>

#include "aiding_entries.h"
#include "fct_proto.h"
#include "krn_upcalls.h"
#include "nav_entries.h"
#include "nmea.h"
#include "playback.h"
#include "protocol_package.h"
#include "qbp_ma.h"
#include "qbp_proto.h"
#include "qpos_kernel.h"
#include "qposlib.h"
#include "sapp.h"
#include "sbas_interface.h"
#include "sdb_rawdata.h"
#include "user_hooks.h"

// Builds the engine from a table of start functions and takes it down with the help of the same
// table. kavex_main fills kavex_subsystems, starts the chip link, activates packages and features,
// and then starts the remaining subsystems, skipping empty entries. Factory-test mode cuts the
// table to its defaults and replaces the features by the test package. The stop reads the table
// again, so its entries must stay as the start left them.
KAVEX_SUBSYSTEMS kavex_subsystems;

static const char kPlaybackKey[] = "Kavex:PgmlPlaybackFile";
static const char kFactoryKey[] = "Kavex:FactoryTestMode";

// Read once per engine start, so a refused value is said once.
static int s_factoryTest;
static int factory_test_mode(void) { return s_factoryTest; }

// ------------------------------------------------ start operations
void create_subsystem_PGML(void) { Init_Subsystem_PGML(); }
void create_subsystem_Navigation(void) { (void)Init_Subsystem_NAV_FUTURE(); }
void create_subsystem_Storable_APP(void) { Init_Subsystem_SAPP(); }
// The test reads a setting that USER_default_features loads, so Kavex_activate_features must run
// before the subsystems start.
void create_subsystem_ESP(void) {
    if (UI_isFeatureESP())
        Init_Subsystem_ESP();
}
void create_subsystem_MA(void) { (void)Init_Subsystem_Ma(); }
void create_subsystem_COM(void) { (void)Init_Subsystem_COM(); }

void activate_feature_SBAS(void) { EXT_SBAS_activate(); }
void activate_feature_RAWDATA(void) { RAWDATA_activate(); }

// ------------------------------------------------ start
void Kavex_start_init(void) {
    // Only the value 1 turns the mode on; a missing key, 0 or 2 leaves it off.
    s_factoryTest = QPOSLIB_CfgGetInt32(kFactoryKey, 0) == 1;
    memset(&kavex_subsystems, 0, sizeof kavex_subsystems);
    kavex_subsystems.navigation = create_subsystem_Navigation;
    kavex_subsystems.storableApp = create_subsystem_Storable_APP;
    kavex_subsystems.esp = create_subsystem_ESP;
    USER_default_subsystems(&kavex_subsystems.dflt);
    // A present key, even an empty value, asks for playback.
    static char path[4096];
    if (KSF_CfgGetStringCopy(kPlaybackKey, path, sizeof path))
        kavex_subsystems.pgml = create_subsystem_PGML;
    // Done last so that it also drops a playback request. The default hook then fills its own
    // entries again.
    if (factory_test_mode()) {
        memset(&kavex_subsystems, 0, sizeof kavex_subsystems);
        USER_default_subsystems(&kavex_subsystems.dflt);
    }
}

void Kavex_start_MA(void) {
    if (kavex_subsystems.dflt.ma)
        kavex_subsystems.dflt.ma();
}

void Kavex_activate_features(void) {
    FeatureTable features;
    memset(&features, 0, sizeof features);
    // Called in factory-test mode too, where its slots are cleared below; it also loads the ESP
    // settings.
    USER_default_features(&features);
    // Every start activates its own packages: the list holds exactly them.
    PROTOCOL_reset_list();
    (void)QBP_proto_activate();
    USER_proto_activate();
    if (factory_test_mode()) {
        memset(&features, 0, sizeof features);
        (void)FCT_activate();
    }
    for (int i = 0; i < KAVEX_FEATURE_SLOTS; ++i)
        if (features.slot[i])
            features.slot[i]();
}

void Kavex_start_subsystems(void) {
    // The array order is the start order. The MA entry is absent because Kavex_start_MA has
    // already run it.
    const KAVEX_START_OP order[] = {
        kavex_subsystems.dflt.com,   kavex_subsystems.storableApp, kavex_subsystems.esp,
        kavex_subsystems.navigation, kavex_subsystems.dflt.user1,  kavex_subsystems.dflt.user2,
        kavex_subsystems.dflt.user3, kavex_subsystems.pgml,
    };
    for (KAVEX_START_OP op : order)
        if (op)
            op();
}

void kavex_main(void) {
    QPOS_Forbid();
    USER_SDK_init();
    Kavex_start_init();
    Kavex_start_MA();
    // Between the two locked sections, tasks started by Kavex_start_MA can run before the packages
    // are activated.
    QPOS_Permit();
    QPOS_Forbid();
    Kavex_activate_features();
    Kavex_start_subsystems();
    QPOS_Permit();
}

// ------------------------------------------------ stop
void Kavex_stop_subsystems(void) {
    if (kavex_subsystems.pgml)
        Stop_Subsystem_PGML();
    if (kavex_subsystems.dflt.ma)
        (void)Stop_Subsystem_Ma();
    if (kavex_subsystems.dflt.com)
        Stop_Subsystem_COM();
    // Navigation and the storable application are stopped without a look at the table, so these
    // calls are made in factory-test mode too.
    Stop_Subsystem_NAV();
    Stop_Subsystem_SAPP();
    if (kavex_subsystems.esp)
        Stop_Subsystem_ESP();
}

void kavex_stop(void) {
    Kavex_stop_subsystems();
    // Comes last because stopping the subsystems still calls user hooks, such as
    // USER_protocol_close.
    USER_SDK_cleanup();
}
