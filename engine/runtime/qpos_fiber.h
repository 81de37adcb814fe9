// Kernel-internal fiber layer shared by the kernel's own modules.
#pragma once

#include "qpos_kernel.h"

QPOS_FCB *FIB_GetQueue(QPOS_FCB **queue, QPOS_FCB *block);   // null block: the head
void FIB_PutQueue(QPOS_FCB **queue, QPOS_FCB *block);
QPOS_FCB *FIB_FindQueue(QPOS_FCB *queue, QPOS_TASK *task);
int FIB_IsQueueEmpty(QPOS_FCB *queue);
void FIB_Yield(QPOS_FCB **target);

// 1 when the running block is a task (not the scheduler, not outside the kernel).
int FIB_InTask(void);
