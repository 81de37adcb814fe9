// Engine state word and the task dump.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "applog.h"
#include "daemon_main.h"
#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qpos_kernel.h"
#include "svc_internal.h"

namespace {
// Holds a 16-bit engine state that is read and written atomically, and turns engine figures into
// text for the application log or the trace. The task dump copies the task blocks while the
// engine's task lock is held, then formats one line a task and a stack total from the copies. The
// time report stands apart from both and writes its figures to trace and log alike.
int16_t g_KsfState = 0;
// -1 means the setting has not been read yet; the first dump replaces it with 0 or 1, so a later
// change of the setting has no effect on this process.
std::atomic<int> g_dumpSwitch{-1};
// How long a dump waits for the engine to let go of its tasks.
const uint32_t kDumpWaitMs = 2000;
}  // namespace

int KSF_SysGetState(void) { return __atomic_load_n(&g_KsfState, __ATOMIC_SEQ_CST); }

// The value is cut to 16 bits, so a state must fit int16_t to read back the same.
void _KSF_SysSetState(int state) { __atomic_store_n(&g_KsfState, (int16_t)state, __ATOMIC_SEQ_CST); }

void _KSF_SysDumpTasks(int debugForm)
{
    if (g_dumpSwitch == -1) g_dumpSwitch = KSF_CfgGetBoolean("Kavex:DebugDumpFibers", 0) ? 1 : 0;
    KRN_TraceF("_KSF_SysDumpTasks(bDebug=%d): enabledump=%d\n", debugForm, g_dumpSwitch.load());
    // The log gets the dump only with the setting on and debugForm 0; otherwise the lines go to
    // the trace.
    int toLog = g_dumpSwitch && debugForm == 0;
    if (toLog) KSF_LogMsgF("INFO: Kavex build %s\n", GVRSVCD_VERSION);
    auto out = [&](const char *line) {
        if (toLog)
            KSF_LogMsgF("INFO: %s", line);
        else
            KRN_TraceF("INFO: _KSF_SysDumpTasks: %s", line);
    };
    // The blocks are read under the engine's task lock, written out after.
    QPOS_TASK_INFO infos[15];
    int states[15];
    // A failed lock returns before the unlock below, which must only follow a lock that was taken.
    if (!QPOS_LockTaskInfo(kDumpWaitMs)) {
        out("  no task list: the engine did not let go of its tasks\n");
        return;
    }
    for (int32_t i = 0; i <= 14; i++) {
        memset(&infos[i], 0, sizeof infos[i]);
        infos[i].size = QPOS_TASK_INFO_SIZE;
        infos[i].index = i;
        states[i] = QPOS_GetTaskInfo(&infos[i]);
    }
    QPOS_UnlockTaskInfo();
    uint32_t totalLen = 0, totalUsed = 0;
    char line[196];
    for (int32_t i = 0; i <= 14; i++) {
        const QPOS_TASK_INFO &info = infos[i];
        int st = states[i];
        // A negative result marks a slot without usable data; it adds nothing to the totals.
        if (st < 0) continue;
        totalLen += info.stackLength;
        totalUsed += info.stackUsed;
        // A length of 0 gives 0 percent instead of a division by zero; 256 used of 1024 gives 25.
        int pct = info.stackLength ? (int)((uint32_t)info.stackUsed * 100u / info.stackLength) : 0;
        const char *s = st == 2 ? "  RUN" : st == 3 ? "READY" : st == 4 ? " WAIT" : st == 6 ? " EXIT"
                                                                                         : "  ???";
        snprintf(line, sizeof line,
                 "  pri:%02hd sigWait:%04hx sigRecvd:%04hx stk:%04hx:%04hx:%02hd%% %s [%s]\n",
                 info.priority, info.sigWait, info.sigRecvd, info.stackLength, info.stackUsed,
                 (short)pct, s, info.name);
        out(line);
    }
    if (totalLen != 0) {
        snprintf(line, sizeof line, "  TotalStack:%05lx  TotalStackUsed:%05lx  %ld%%\n",
                 (unsigned long)totalLen, (unsigned long)totalUsed,
                 (long)((uint64_t)totalUsed * 100u / totalLen));
        out(line);
    }
}

void (*g_KRN_SystemTimeDiagTap)(uint32_t getCount, uint32_t setCount, uint32_t msSinceSet,
                                int32_t diffMs) = nullptr;

int KRN_SystemTimeDiag(uint32_t getCount, uint32_t setCount, uint32_t msSinceSet, int32_t diffMs)
{
    if (g_KRN_SystemTimeDiagTap) g_KRN_SystemTimeDiagTap(getCount, setCount, msSinceSet, diffMs);
    // Exactly 1500 ms either way is still normal; 1501 or -1501 turns both lines into warnings.
    int large = diffMs > 1500 || diffMs < -1500;
    double offset = (double)diffMs / 1000.0;
    KRN_TraceF("%s: SYSTIMESTATS: GetCount:%lu, SetCount:%lu, ElapsedTimeSinceSet:%lums, Offset:%5.3fs\n",
               large ? "\nWARNING" : "INFO", (unsigned long)getCount, (unsigned long)setCount,
               (unsigned long)msSinceSet, offset);
    KSF_LogMsgF("%s: GetCount:%lu, SetCount:%lu, ElapsedTimeSinceSet:%lums, Offset:%5.3fs\n",
                large ? "WARNING: local time may not be accurate" : "INFO: System time stats",
                (unsigned long)getCount, (unsigned long)setCount, (unsigned long)msSinceSet, offset);
    return 0;
}
