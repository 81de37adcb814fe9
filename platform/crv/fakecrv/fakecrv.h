/* Test control of the Wi-Fi driver stand-in. Plain C, no kernel header. */
#ifndef FAKECRV_FAKECRV_H
#define FAKECRV_FAKECRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void fakecrv_reset(void);

/* LED hook: calls every registered level callback with the level the
 * radio reports; returns how many were called. */
uint32_t fakecrv_led_report(uint8_t level);
void fakecrv_set_led_blink(int in_progress);
uint32_t fakecrv_led_hooks(void);
/* Display name of the i-th registered hook, NULL beyond the last. */
const char *fakecrv_led_hook_name(uint32_t i);
/* The next registration fails with this (negative) code; 0 clears. */
void fakecrv_led_register_fails(int err);

#ifdef __cplusplus
}
#endif

#endif
