/*
 * Small trace, event and clock functions: trace text goes to stderr when the console flag is set
 * and to the sink when one is installed, an event is a bare flag, and the clock asks the installed
 * operations or else time().
 */
#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include "krn_trace.h"
#include "krn_event.h"
#include "krn_clock.h"
static int con=0;
int KRN_TraceInitialize(void){return 0;}
int KRN_TraceUninitialize(void){con=0;return 0;}
int KRN_TraceConfig(int c,int,const char*){con=c;return 0;}
void KRN_Trace(const char*t);
void KRN_TraceF(const char*f,...){char b[255];va_list a;va_start(a,f);vsnprintf(b,sizeof b,f,a);va_end(a);KRN_Trace(b);}
// errno is saved first, since formatting and output may change it before the second message
// reports it.
void KRN_TraceP(const char*f,...){int e=errno;char b[255];va_list a;va_start(a,f);vsnprintf(b,sizeof b,f,a);va_end(a);KRN_Trace(b);KRN_TraceF("errno=%d - %s\n",e,strerror(e));}
int KRN_CreateEvent(KRN_EVENT*,const char*){return 0;}
int KRN_DestroyEvent(KRN_EVENT*){return 0;}
int KRN_SetEvent(KRN_EVENT*e){e->signalled=1;return 0;}

static KRN_TRACE_SINK g_sink;
void KRN_TraceSetSink(KRN_TRACE_SINK s){g_sink=s;}
static const KRN_SYSCLOCK_OPS* g_ops;
void KRN_ClockSetSystemOps(const KRN_SYSCLOCK_OPS*o){g_ops=o;}
void KRN_Trace(const char*t){ if(con) fputs(t,stderr); if(g_sink) g_sink(t);}
int KRN_ClockGetSystem(int64_t*s){ if(g_ops) return g_ops->get(s); *s=time(nullptr);return 0;}
int KRN_ResetEvent(KRN_EVENT*e){e->signalled=0;return 0;}
