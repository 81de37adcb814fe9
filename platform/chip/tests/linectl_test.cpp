// The daemon's modem-line helpers and GPIO request methods, seen through the
// recording line control.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "../../../engine/runtime/tests/frm_trace_capture.h"
#include "frm_linectl.h"
#include "frm_serial.h"
#include "frm_util.h"
#include "linectl_recording.h"
#include "vr_test.h"

namespace {

// Checks that setting or clearing DTR and RTS, and the request methods of the two GPIO setters,
// end in the expected line-control calls. SetUp installs recording operations, so the tests can
// use made-up descriptors, read back the calls and modem bits, and have chosen kinds of call
// refused through a bit mask. Error texts are matched through the trace capture. The installed
// line control is shared state, so SetUp resets the records and TearDown passes null again.
class LineControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        linectl_recording_reset();
        FRM_SetLineControl(linectl_recording_ops());
        TraceCapture::clear();
    }
    void TearDown() override { FRM_SetLineControl(nullptr); }
    TraceCapture trace;
};

TEST_F(LineControl, ModemLinesReadModifyWrite)
{
    const int fd = 42;
    struct Step { int (*fn)(int); int expect; };
    // The expected bits carry over from step to step, so the order matters: clearing DTR in the
    // third step must leave the RTS set in the second.
    const Step steps[] = {
        {FRM_UartSetDTR, LINECTL_DTR},
        {FRM_UartSetRTS, LINECTL_DTR | LINECTL_RTS},
        {FRM_UartClrDTR, LINECTL_RTS},
        {FRM_UartClrRTS, 0},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(s.fn(fd), 0);
        EXPECT_EQ(linectl_recording_modem(fd), s.expect);
    }
    auto calls = linectl_recording_calls();
    ASSERT_EQ(calls.size(), 8u);
    for (size_t i = 0; i < calls.size(); i++) {
        // Four helpers give eight calls, a read and then a write for each, so even indexes are
        // reads and odd ones writes.
        EXPECT_EQ(calls[i].kind, i % 2 ? LINECTL_CALL_MODEM_SET : LINECTL_CALL_MODEM_GET);
        EXPECT_EQ(calls[i].fd, fd);
    }
}

TEST_F(LineControl, RefusedReadFallsBackToSingleBitCalls)
{
    linectl_recording_fail(1u << LINECTL_CALL_MODEM_GET);
    EXPECT_EQ(FRM_UartSetDTR(7), 0);
    EXPECT_EQ(FRM_UartSetRTS(7), 0);
    EXPECT_EQ(FRM_UartClrDTR(7), 0);
    EXPECT_EQ(linectl_recording_modem(7), LINECTL_RTS);
    auto calls = linectl_recording_calls();
    // A refused read is still recorded, so three helpers make six calls: index 1 is the single-bit
    // set of the first helper, index 5 the single-bit clear of the third.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[1].kind, LINECTL_CALL_MODEM_BIS);
    EXPECT_EQ(calls[1].value, (uint32_t)LINECTL_DTR);
    EXPECT_EQ(calls[5].kind, LINECTL_CALL_MODEM_BIC);

    // Both refused: the fallback's message and -1.
    linectl_recording_fail((1u << LINECTL_CALL_MODEM_GET) | (1u << LINECTL_CALL_MODEM_BIS) |
                           (1u << LINECTL_CALL_MODEM_BIC));
    EXPECT_EQ(FRM_UartSetRTS(7), -1);
    EXPECT_EQ(FRM_UartClrDTR(7), -1);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_UartSetRTSFB: TIOCMBIS failed to set RTS: errno="), 1);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_UartClrDTRFB: TIOCMBIC failed to clear DTR: errno="), 1);
}

TEST_F(LineControl, RefusedWriteIsReported)
{
    // Only the full write is refused. The result of -1 shows that, unlike a refused read, it is
    // not rescued by the single-bit calls, which would still succeed here.
    linectl_recording_fail(1u << LINECTL_CALL_MODEM_SET);
    EXPECT_EQ(FRM_UartSetDTR(3), -1);
    EXPECT_EQ(FRM_UartClrRTS(3), -1);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_UartSetDTR: TIOCMSET failed to set DTR: errno="), 1);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_UartClrRTS: TIOCMSET failed to clear RTS: errno="), 1);
}

TEST_F(LineControl, PseudoTerminalsRefuseTheRealModemCalls)
{
    FRM_SetLineControl(nullptr);
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(m, 0);
    // A pseudo-terminal has no modem lines: the real calls fail and the
    // helpers report it instead of claiming success.
    EXPECT_EQ(FRM_UartSetDTR(m), -1);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_UartSetDTRFB: TIOCMBIS failed to set DTR: "), 1);
    close(m);
}

TEST_F(LineControl, GpioRequestMethods)
{
    vrtest::TempDir dir;
    std::string dev = dir.file("gpio");
    vrtest::write_file(dev, "");
    struct Case { int gpio; int16_t level; int16_t method; bool called; uint32_t request; };
    // Method 1 sends 2 * (gpio - 1), plus 1 for level 0, so GPIO 2 at level 0 gives 3. Method 2
    // sends the same pulse request for both GPIOs at level 1; at level 0 it makes no call and
    // still returns 0.
    const Case cases[] = {
        {1, 1, 1, true, 0}, {1, 0, 1, true, 1}, {2, 1, 1, true, 2}, {2, 0, 1, true, 3},
        {1, 1, 2, true, FRM_GPIO_IOCTL_PULSE}, {2, 1, 2, true, FRM_GPIO_IOCTL_PULSE},
        {1, 0, 2, false, 0}, {2, 0, 2, false, 0},
    };
    for (const Case &c : cases) {
        // Clears the calls of the previous case, so the count below covers this one alone.
        linectl_recording_reset();
        int16_t r = c.gpio == 1 ? FRM_SetGPIO1(dev.c_str(), c.level, c.method)
                                : FRM_SetGPIO2(dev.c_str(), c.level, c.method);
        EXPECT_EQ(r, 0);
        auto calls = linectl_recording_calls();
        if (!c.called) {
            EXPECT_TRUE(calls.empty());
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.gpio << " " << c.level << " " << c.method;
        EXPECT_EQ(calls[0].kind, LINECTL_CALL_GPIO_REQUEST);
        EXPECT_EQ(calls[0].value, c.request);
    }
    EXPECT_EQ(vrtest::read_file(dev), "");   // request methods write nothing

    // A refused method-1 request is traced with the GPIO of its number.
    linectl_recording_reset();
    linectl_recording_fail(1u << LINECTL_CALL_GPIO_REQUEST);
    EXPECT_EQ(FRM_SetGPIO2(dev.c_str(), 0, 1), -1);
    EXPECT_EQ(TraceCapture::count("ERROR: FRM_SetGPIO2() failed on ioctl(, 3):\n"), 1);
    EXPECT_EQ(TraceCapture::count("ERROR: Failed to write to GPIO2 device " + dev + "(Method:1).\n"), 1);
}

}  // namespace
