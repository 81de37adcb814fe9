/*
 * Signal LEDs: shows the received signal level reported by the Wi-Fi
 * driver on up to eight board LEDs, refreshed by a timer.
 *
 * /proc/sys/dev/signal-leds/thresholds  LED n lights when the signal value
 *                                       is within thresholds[n-1]
 * /proc/sys/dev/signal-leds/timer       refresh interval in ms; 0 stopped
 *                                       (LEDs dark), < 0 frozen by the user
 * /proc/sys/dev/signal-leds/signal      current signal value (96 - level)
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/types.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/sysctl.h>
#include <asm/vorn_board.h>
#include <crv/ieee80211_leds.h>

#define SIGNAL_LEDS_NAME	"signal-leds"
#define SIGNAL_LEDS_VERSION	"1.2"
#define SIGNAL_LEDS_MAX		8
#define SIGNAL_LEDS_INTERVAL	300	/* ms, when the hook first starts the timer */
#define SIGNAL_LEDS_LEVEL_TOP	96

static const int thresholds_default[SIGNAL_LEDS_MAX] = { 10, 20, 30, 40, 50, 50, 50, 50 };

static int thresholds[SIGNAL_LEDS_MAX] = { 10, 20, 30, 40, 50, 50, 50, 50 };
static int timer_int;
static int saved_timer_int = SIGNAL_LEDS_INTERVAL;
static int cur_signal;
static int last_signal;
/* The driver blinked the LEDs since they were last set: show the level
 * again, changed or not, and switch them off when the link is gone. */
static int leds_stale;
static struct timer_list timer;
static const struct board_info *board;
static struct ctl_table_header *signal_leds_sysctl_header;

static void led_level_cb(u8 level);

static struct crv_leds crvleds = {
	.name = "SIGNAL LEDs",
	.level = led_level_cb,
};

static int board_has_leds(void)
{
	return board && board->get_led_count && board->get_led_line;
}

/* 0 when the LEDs are off (or there are none), -1 while the driver blinks
 * them. */
static int led_all_off(void)
{
	int n, count;

	last_signal = 0;
	if (led_blink_in_progress()) {
		leds_stale = 1;
		return -1;
	}
	leds_stale = 0;
	if (!board_has_leds())
		return 0;
	count = board->get_led_count(board, 0);
	for (n = 1; n <= count; n++) {
		int line = board->get_led_line(board, 0, n);
		if (line >= 0)
			gpio_led_set(line, 1, 0);
	}
	return 0;
}

static void led_timer_start(int ms)
{
	mod_timer(&timer, jiffies + msecs_to_jiffies((unsigned int)ms));
}

static void led_refresh_timer_cb(unsigned long data)
{
	int n;

	(void)data;
	if (timer_int == 0) {
		/* still blinking: look again, the LEDs must go dark after it */
		if (led_all_off() < 0)
			led_timer_start(saved_timer_int);
		return;
	}
	if (timer_int < 0)
		return;

	if (led_blink_in_progress()) {
		/* the level is shown once the blink is over */
		leds_stale = 1;
	} else if (cur_signal != last_signal || leds_stale) {
		last_signal = cur_signal;
		leds_stale = 0;
		if (board_has_leds()) {
			for (n = 1; n <= SIGNAL_LEDS_MAX; n++) {
				int line = board->get_led_line(board, 0, n);
				int on;
				if (line < 0)
					continue;
				/* unsigned: a negative value is out of every range */
				on = cur_signal != 0 &&
				     (u32)thresholds[n - 1] >= (u32)cur_signal;
				gpio_led_set(line, 1, on);
			}
		}
	}
	led_timer_start(timer_int);
}

static void led_level_cb(u8 level)
{
	if (level) {
		cur_signal = SIGNAL_LEDS_LEVEL_TOP - level;
		if (timer_int != 0)
			return;
		timer_int = saved_timer_int;
		led_timer_start(timer_int);
		return;
	}
	if (timer_int > 0) {
		saved_timer_int = timer_int;
		timer_int = 0;
		del_timer(&timer);
		/* during a blink the refresh switches them off after it */
		if (led_all_off() < 0)
			led_timer_start(saved_timer_int);
	}
}

static int led_timer_sysctl(struct ctl_table *table, int write,
			    void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	/* 0 or a negative value is seen by the next refresh */
	if (ret == 0 && write && timer_int > 0)
		led_timer_start(timer_int);
	return ret;
}

static struct ctl_table signal_leds_entries[] = {
	{
		.ctl_name	= CTL_UNNUMBERED,
		.procname	= "thresholds",
		.data		= thresholds,
		.maxlen		= sizeof(thresholds),
		.mode		= 0644,
		.proc_handler	= &proc_dointvec,
	},
	{
		.ctl_name	= CTL_UNNUMBERED,
		.procname	= "timer",
		.data		= &timer_int,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= &led_timer_sysctl,
	},
	{
		.ctl_name	= CTL_UNNUMBERED,
		.procname	= "signal",
		.data		= &cur_signal,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= &proc_dointvec,
	},
	{ }
};

static struct ctl_table signal_leds_dir[] = {
	{
		.ctl_name	= CTL_UNNUMBERED,
		.procname	= SIGNAL_LEDS_NAME,
		.mode		= 0555,
		.child		= signal_leds_entries,
	},
	{ }
};

static struct ctl_table signal_leds_root[] = {
	{
		.ctl_name	= CTL_DEV,
		.procname	= "dev",
		.mode		= 0555,
		.child		= signal_leds_dir,
	},
	{ }
};

static int __init signal_leds_load(void)
{
	int n, err;

	for (n = 0; n < SIGNAL_LEDS_MAX; n++)
		thresholds[n] = thresholds_default[n];
	timer_int = 0;
	saved_timer_int = SIGNAL_LEDS_INTERVAL;
	cur_signal = 0;
	last_signal = 0;
	leds_stale = 0;

	setup_timer(&timer, led_refresh_timer_cb, 0);
	board = board_identify();
	signal_leds_sysctl_header = register_sysctl_table(signal_leds_root);

	err = ieee80211_leds_register(&crvleds);
	if (err) {
		printk(KERN_ERR "%s: LED hook registration failed (%d)\n",
		       SIGNAL_LEDS_NAME, err);
		if (signal_leds_sysctl_header)
			unregister_sysctl_table(signal_leds_sysctl_header);
		signal_leds_sysctl_header = NULL;
		/* a "timer" write may have started it meanwhile */
		timer_int = -1;
		del_timer_sync(&timer);
		return err;
	}
	printk(KERN_INFO "%s %s loaded\n", SIGNAL_LEDS_NAME, SIGNAL_LEDS_VERSION);
	return 0;
}

static void __exit signal_leds_unload(void)
{
	int interval = timer_int;

	/* Nothing may restart the timer once it is gone: no more levels from
	 * the driver, no more writes to "timer", and a refresh that is still
	 * running sees it stopped. Once del_timer_sync returns no refresh
	 * runs any more, so there is nothing left to wait for. */
	ieee80211_leds_unregister(&crvleds);
	if (signal_leds_sysctl_header)
		unregister_sysctl_table(signal_leds_sysctl_header);
	signal_leds_sysctl_header = NULL;
	timer_int = -1;
	del_timer_sync(&timer);

	if (interval >= 0)
		led_all_off();
}

module_init(signal_leds_load);
module_exit(signal_leds_unload);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Signal strength LEDs");
MODULE_VERSION(SIGNAL_LEDS_VERSION);
