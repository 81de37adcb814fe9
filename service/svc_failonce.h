// A failure of one of the service's own files, said once: a failure that
// repeats (a write every second on a full file system) is said when it
// starts and when it ends, not every time.
#pragma once

typedef struct {
    int err;   // the error last said; 0 while none is said
} KSF_FAIL_ONCE;

// A failure with err (an errno value, not 0): 1 when it is to be said now,
// 0 when that failure was already said.
int KSF_FailOnce(KSF_FAIL_ONCE *rec, int err);
// A success: 1 when a failure was said and its end is to be said now.
int KSF_FailOnceEnded(KSF_FAIL_ONCE *rec);
