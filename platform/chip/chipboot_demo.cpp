// chipboot_demo INI: loads the configuration file and boots the GPS chip
// named in it (reset, detection, download), printing the daemon's trace.
#include <cstdio>

#include "krn_trace.h"
#include "ksf_cfg.h"
#include "ksf_sys.h"
#include "regfile.h"

int main(int argc, char **argv)
{
    // Before anything is opened, so that no file lands on a closed standard
    // stream's number.
    if (fill_standard_streams() != 0) {
        fprintf(stderr, "chipboot_demo: cannot open /dev/null on a closed standard stream\n");
        return 1;
    }
    if (argc != 2) {
        fprintf(stderr, "usage: chipboot_demo config.ini\n");
        return 2;
    }
    _KRN_console = 1;
    if (KSF_CfgLoadFile(argv[1]) < 0) {
        fprintf(stderr, "chipboot_demo: cannot load %s\n", argv[1]);
        return 1;
    }
    int r = KSF_SysBootGps();
    printf("KSF_SysBootGps: %d\n", r);
    KSF_CfgClose();
    return r == 0 ? 0 : 1;
}
