// gvrsvcd: the GPS service daemon.
#include "daemon_main.h"

int main(int argc, char** argv)
{
    return KSF_DaemonMain(argc, argv);
}
