// Every public header of the kernel compiles on its own and together.
#include "qpos_list.h"
#include "qpos_kernel.h"
#include "krn_signal.h"
#include "krn_event.h"
#include "krn_trace.h"
#include "krn_thread.h"
#include "krn_time.h"
#include "krn_clock.h"
#include "krn_upcalls.h"

#include <gtest/gtest.h>

TEST(KrnHeaders, RecordSizes)
{
    EXPECT_EQ(sizeof(QPOS_TASK_INFO), 288u);
    EXPECT_EQ(KRN_SIG_COM_TX(0) | KRN_SIG_COM_RX(0) | KRN_SIG_COM_TX(1) | KRN_SIG_COM_RX(1) |
                  KRN_SIG_COM_TX(2) | KRN_SIG_COM_RX(2),
              KRN_SIG_COM);
}
