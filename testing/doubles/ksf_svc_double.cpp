// Test double of the service life (KSF_SvcInit, KSF_SvcStart, KSF_SvcStop,
// KSF_SvcDeinit) and of the engine-event entry KSF_SvcKavexEvent until the
// service worker is built: it only moves the service state as the real
// operations do and traces the event as the service does; no worker runs and
// no engine starts. The daemon links it meanwhile.
#include "applog.h"
#include "krn_event.h"
#include "krn_trace.h"
#include "ksf_svc.h"

int KSF_SvcInit(void)
{
    if (KSF_SvcGetServiceState() != KSF_SVC_UNINIT) {
        KRN_Trace("KSF_SvcInit: ERROR: the service has already been initialized\n");
        return 0;
    }
    g_KSF_Svc.kavexState = KSF_KAVEX_STOPPED;
    KRN_CreateEvent(&g_KSF_Svc.svcEvent, "");
    KSF_SvcSetServiceState(KSF_SVC_OFF);
    return 1;
}

int KSF_SvcStart(void)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int32_t state = KSF_SvcGetServiceState();
    int r = 0;
    if (state == KSF_SVC_OFF || state == KSF_SVC_STOPPED) {
        g_KSF_Svc.workerFlags = KSF_WF_RUN;
        KSF_SvcSetServiceState(KSF_SVC_ON);
        KRN_Trace("INFO: KSF_SvcStart: service stand-in started (no worker, no engine)\n");
        r = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

int KSF_SvcStop(int mode)
{
    if (mode == 0) mode = KSF_SVC_STOPPING;
    if (mode != KSF_SVC_STOPPING && mode != KSF_SVC_STOPPING_4) return 0;
    if (!KSF_SvcEnterCriticalSection()) return 0;
    int r = 0;
    if (KSF_SvcGetServiceState() == KSF_SVC_ON) {
        g_KSF_Svc.workerFlags = 0;
        KSF_SvcSetServiceState(KSF_SVC_STOPPED);
        r = 1;
    }
    KSF_SvcLeaveCriticalSection();
    return r;
}

int KSF_SvcDeinit(void)
{
    KRN_DestroyEvent(&g_KSF_Svc.svcEvent);
    KSF_SvcSetServiceState(KSF_SVC_UNINIT);
    KSF_LogMsgDeinit();
    return 1;
}

int KSF_SvcKavexEvent(int32_t event)
{
    if (!KSF_SvcEnterCriticalSection()) return 0;
    const char *name = event == 1 ? "START" : event == 4 ? "RESUME" : event == 5 ? "PAUSE" : "???";
    KRN_TraceF("INFO: KSF_SvcKavexEvent: event %d (%s)\n", (int)event, name);
    KSF_SvcLeaveCriticalSection();
    return 1;
}
