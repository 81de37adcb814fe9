// Activation of the assistance feature: the frame package of the host port
// and the entry table.
#include "ag_data.h"
#include "agps_proto.h"

// Hooks the assistance feature into the program by activating the protocol package and then
// filling the entry table EXT_AG_interface. The assignments act on the shared table directly
// through the reference t, and the result of the package activation does not influence them. An
// entry function that is added or renamed must be assigned here, or its slot keeps what it held
// before.
void AGPS_activate(void) {
    (void)AGPS_proto_activate();
    EXT_AG_INTERFACE& t = EXT_AG_interface;
    t.AG_mod = ag_mod;
    t.AG_AQ_init = ag_init;
    t.AG_clearExtraConf = ag_clearExtraConf;
    t.AG_timebaseMsgHandler = ag_timebaseMsgHandler;
    t.AG_responseVersion = ag_responseVersion;
    t.AG_configOutput = ag_configOutput;
    t.AG_sendMeasurementLocation = ag_sendMeasurementLocation;
    t.AG_receiveMessage = ag_receiveMessageEntry;
    t.AG_responseError = ag_responseError;
    t.AG_process_app_data = ag_process_app_data;
    t.AG_setEphemerisError = ag_setEphemerisError;
    t.AG_getTimebase = ag_getTimebaseEntry;
    t.AG_timeArrived = ag_timeArrived;
    t.AG_locationArrived = ag_locationArrived;
    t.AG_newEphemeris = ag_newEphemeris;
    t.AG_newAlmanac = ag_newAlmanacEntry;
    t.AG_utcParameters = ag_utcParameters;
    t.AG_ionoParameters = ag_ionoParameters;
    t.AG_rtmData = ag_rtmData;
    t.AG_acqHandler = ag_acqHandler;
    t.AG_trackHandler = ag_trackHandler;
    t.AG_processMessage = ag_processMessageEntry;
    t.AG_processAssistTime = ag_processAssistTime;
}
