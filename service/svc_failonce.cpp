// A failure of one of the service's own files, said once.
#include "svc_failonce.h"

int KSF_FailOnce(KSF_FAIL_ONCE *rec, int err)
{
    if (err == 0) err = -1;
    if (rec->err == err) return 0;
    rec->err = err;
    return 1;
}

int KSF_FailOnceEnded(KSF_FAIL_ONCE *rec)
{
    if (rec->err == 0) return 0;
    rec->err = 0;
    return 1;
}
