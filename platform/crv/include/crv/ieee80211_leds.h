/* The Wi-Fi driver's LED hook: a module registers a record whose level
 * callback the driver calls with the received signal level byte. */
#ifndef _CRV_IEEE80211_LEDS_H
#define _CRV_IEEE80211_LEDS_H

#include <linux/types.h>
#include <linux/list.h>

struct crv_leds {
	const char *name;		/* display name */
	void (*level)(u8 level);	/* 0: no signal */
	struct list_head list;		/* driver's own */
};

int ieee80211_leds_register(struct crv_leds *leds);
void ieee80211_leds_unregister(struct crv_leds *leds);
/* Non-zero while the driver itself blinks the LEDs. */
int led_blink_in_progress(void);

#endif
