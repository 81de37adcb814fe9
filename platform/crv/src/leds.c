/* LED hook of the Wi-Fi driver stand-in. */
#include <linux/kernel.h>
#include <linux/list.h>
#include <crv/ieee80211_leds.h>
#include "../fakecrv/fakecrv.h"

/* Hooks in registration order, linked through the list member of the caller's own structure, which
   therefore has to stay alive until it is unregistered. */
static LIST_HEAD(crv_led_hooks);
static int crv_led_blink;
static int crv_led_register_error;

/* Compares addresses only, so the links of leds itself are not read and may still be
   uninitialised. */
static int crv_led_registered(const struct crv_leds *leds)
{
	struct crv_leds *l;
	list_for_each_entry(l, &crv_led_hooks, list)
		if (l == leds)
			return 1;
	return 0;
}

int ieee80211_leds_register(struct crv_leds *leds)
{
	if (!leds || !leds->level)
		return -EINVAL;
	/* The injected error works once: after fakecrv_led_register_fails(-12) the next call with a
	   valid hook returns -12 and the one after it goes on. A call rejected with -EINVAL above
	   leaves it pending. */
	if (crv_led_register_error) {
		int err = crv_led_register_error;
		crv_led_register_error = 0;
		return err;
	}
	/* Linking a node twice would corrupt the ring. */
	if (crv_led_registered(leds))
		return -EBUSY;
	list_add_tail(&leds->list, &crv_led_hooks);
	return 0;
}

void ieee80211_leds_unregister(struct crv_leds *leds)
{
	if (!leds || !crv_led_registered(leds)) {
		kshim_bug(__FILE__, __LINE__, "ieee80211_leds_unregister of a hook not registered");
		return;
	}
	list_del(&leds->list);
}

int led_blink_in_progress(void)
{
	return crv_led_blink;
}

void fakecrv_reset(void)
{
	INIT_LIST_HEAD(&crv_led_hooks);
	crv_led_blink = 0;
	crv_led_register_error = 0;
	fakecrv_host_reset();
}

uint32_t fakecrv_led_report(uint8_t level)
{
	struct crv_leds *l, *n;
	u32 calls = 0;
	/* The next node is fetched before the callback, so a hook may unregister itself from within
	   level(). */
	list_for_each_entry_safe(l, n, &crv_led_hooks, list) {
		l->level(level);
		calls++;
	}
	return calls;
}

void fakecrv_set_led_blink(int in_progress)
{
	crv_led_blink = in_progress;
}

uint32_t fakecrv_led_hooks(void)
{
	struct crv_leds *l;
	u32 n = 0;
	list_for_each_entry(l, &crv_led_hooks, list)
		n++;
	return n;
}

/* Counts i down along the list: 1 skips the first hook and names the second; an index past the end
   gives NULL. */
const char *fakecrv_led_hook_name(uint32_t i)
{
	struct crv_leds *l;
	list_for_each_entry(l, &crv_led_hooks, list)
		if (i-- == 0)
			return l->name;
	return NULL;
}

void fakecrv_led_register_fails(int err)
{
	crv_led_register_error = err;
}
