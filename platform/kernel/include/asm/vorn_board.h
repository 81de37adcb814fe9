/* Board support of the device kernel: identification with the LED
 * layout, GPIO lines and LEDs. */
#ifndef _ASM_VORN_BOARD_H
#define _ASM_VORN_BOARD_H

struct board_info {
	const char *name;
	/* Number of LEDs of a group (group 0: the signal LEDs). */
	int (*get_led_count)(const struct board_info *board, int group);
	/* GPIO line of LED n (from 1) of a group; negative when absent. */
	int (*get_led_line)(const struct board_info *board, int group, int led);
};

const struct board_info *board_identify(void);

#define GPIO_LINE_INPUT		0
#define GPIO_LINE_OUTPUT	1

int gpio_line_config(unsigned int line, int direction);
int gpio_line_set(unsigned int line, int value);
/* Drives an LED line; mode 1 is a plain on/off LED. */
int gpio_led_set(int line, int mode, int state);

#endif
