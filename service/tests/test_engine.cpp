// Test daemon parts (linked into gvrsvcd_test only): the chip boot answers
// success without touching a serial line, and the engine's first task starts
// two tasks on the real kernel.  One writes a fixed batch of NMEA sentences to
// engine serial port 0 every second; the other reads port 0 and appends each
// "$PQLM" line that reaches the engine to "test_engine_input.log" in the
// working folder.  Port 0 always runs on the service's client ports.  The
// kernel's start and stop tasks run these in place of the engine's own entry.
#include <cstdio>
#include <cstring>

#include "krn_trace.h"
#include "krn_upcalls.h"
#include "qpos_kernel.h"
#include "serial_ports.h"
#include "svc_internal.h"

namespace {

// Published example sentences (checksums as printed there).
const char kBatch[] =
    "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47\r\n"
    "$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39\r\n"
    "$GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45*75\r\n"
    "$GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A\r\n";

QPOS_TASK g_outTask, g_inTask;
QPOS_COM_PORT *g_port = nullptr;
int g_run = 0;

int test_boot(void)
{
    KRN_Trace("INFO: test engine: no chip attached, boot answered as done\n");
    return 0;
}

int test_control(int, int) { return 0; }

void test_main(void);
void test_stop(void);

struct Install {
    Install()
    {
        g_KSF_SvcBootGps = test_boot;
        g_KSF_SysGpsControlFn = test_control;
        QPOS_SetEngineEntry(test_main, test_stop);
    }
} s_install;

void record(const char *line, size_t n)
{
    FILE *f = fopen("test_engine_input.log", "ab");
    if (!f) return;
    fwrite(line, 1, n, f);
    fputc('\n', f);
    fclose(f);
}

void out_task(void)
{
    while (g_run && g_port) {
        QPOS_WriteCom(g_port, kBatch, (int16_t)(sizeof kBatch - 1), 0);
        QPOS_Delay(1000);
    }
}

void in_task(void)
{
    char line[256];
    size_t n = 0;
    while (g_run && g_port) {
        char c[2];
        if (QPOS_ReadCom(g_port, c, 1, 0) != 0) break;
        if (c[0] == '\r' || c[0] == '\n') {
            if (n >= 5 && memcmp(line, "$PQLM", 5) == 0) record(line, n);
            n = 0;
        } else if (n < sizeof line) {
            line[n++] = c[0];
        }
    }
}

void test_main(void)
{
    // Never a device of the host: port 0 falls back to the client ports.
    KRN_SetNmeaPortName("test-engine-no-device");
    g_port = QPOS_OpenCom(0);
    g_run = 1;
    KRN_Trace("INFO: test engine: started\n");
    QPOS_CreateTask(&g_outTask, "test_nmea_out", out_task, 50, 0);
    QPOS_CreateTask(&g_inTask, "test_nmea_in", in_task, 50, 0);
}

void test_stop(void)
{
    g_run = 0;
    if (g_port) QPOS_CloseCom(g_port);
    g_port = nullptr;
    KRN_Trace("INFO: test engine: stopped\n");
}

}  // namespace
