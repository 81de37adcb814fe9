/*
 * vorn_poll_host: module-private records and entries. Each area of the
 * module has its own source (vph_main.c, vph_drv.c, vph_store.c ...); the
 * records shared with the host tests are in vph_rec.h.
 */
#ifndef VPH_INT_H
#define VPH_INT_H

#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/cdev.h>
#include <linux/timer.h>
#include <linux/sysctl.h>
#include <crv/crv_host.h>
#include "vph_rec.h"

#define VPH_NAME		"vorn_poll_host"
/* Radio records build their device numbers from this major, so it must stay equal to
   VPH_CHAR_MAJOR in vph_ioctl.h, the number user space sees. */
#define VPH_MAJOR		190
/* Configured as an output by vorn_poll_host_io_init; vorn_poll_host_gps_reset drives it, so the
   configuration has to come first. */
#define VPH_GPS_RESET_LINE	11
/* Counts the template entries without the end entry. Adding a sysctl entry means raising this
   number too: radio_add fills extra1 for indexes 0 to 30 only, and copies the entry at index 31 as
   the end of the table. */
#define VPH_RADIO_ENTRIES	31

/* ---- radio records ------------------------------------------------------------ */

#define RADIO_ENABLE		0x1
/* While this bit is clear, radio_set_data sends three zeros in place of the stored timings. */
#define RADIO_TIMING		0x2
#define RADIO_PTP		0x4
#define RADIO_STA_PRIO		0x8
/* The two mode bits come from one number given to radio_add: 1 sets both (0x30), 2 sets only A
   (0x10), 3 sets only B (0x20), and other values set neither. */
#define RADIO_MODE_A		0x10
#define RADIO_MODE_B		0x20
/* Marks the four atpc bytes as given. Without it, radio_set_data clears CFG_ATPC in the polling
   record and leaves that record's bytes alone. */
#define RADIO_ATPC		0x40
#define RADIO_OPTION		0x80
/* Decides whether the stored fixed frame is merged into a polling record or CFG_FIXED_FRAME is
   cleared there. */
#define RADIO_FIXED_FRAME	0x100

struct proc_dir_entry;
struct ctl_table_header;

/* Settings of one named radio, kept apart from the polling record so that they exist before one is
   bound and remain after it is detached. vorn_poll_host_radio_set_data copies them into the
   polling record on each binding. */
struct radio {
	/* Holds at most 31 characters; the zeroed allocation supplies the terminator that strncpy may
	   leave out. */
	char name[32];
	/* "vph_" and a name of up to 31 characters take 36 bytes with the terminator, so the text
	   always fits. The sysctl directory entry points at this array, which therefore has to stay in
	   place while the table is registered. */
	char dir_name[64];
	struct ctl_table_header *sysctl_header;
	/* The three tables form a chain through their child pointers: "dev", then the radio's
	   directory, then its entries. The kernel keeps using them after registration, so they are
	   freed only once sysctl_header has been unregistered. */
	struct ctl_table *sysctl_dev;
	struct ctl_table *sysctl_dir;
	struct ctl_table *sysctl_entries;
	/* The proc directory and its two files. radio_unregister tests each pointer, so a NULL stands
	   for an entry that was not created. */
	struct proc_dir_entry *proc_dir;
	struct proc_dir_entry *proc_info;
	struct proc_dir_entry *proc_noack_info;
	/* Minor number of the character device, or -1 when the radio has none. The type is explicitly
	   signed because plain char is unsigned on some platforms, where -1 would not compare equal. */
	s8 minor;
	/* Embedded in the record, so cdev_del must come before the record is freed. It is initialized
	   only for the names wifi0 to wifi3. */
	struct cdev cdev;
	/* RADIO_* bits. Some choose a mode; others tell a setting that was given from one that is
	   merely zero in the cleared record. */
	u32 flags;
	/* Used only for a radio without point-to-point mode. Until RADIO_ENABLE is set the value 1 is
	   sent instead, so the zero left by allocation does not switch polling off. */
	u8 enable;
	u16 timing_down, timing_up, timing_burst;
	/* Sent with each point-to-point request, whether or not timings were given. */
	u8 noack_mode;
	u8 sta_prio[2];
	u8 atpc[4];
	/* The low four bits land in bits 12 to 15 of the polling record's tuning word, so 3 becomes
	   0x3000 and 16 becomes 0. */
	u8 cms_bias;
	/* The low four bits land in bits 8 to 11 of the tuning word, so 5 becomes 0x0500. */
	u8 voip_bias;
	/* Only the lowest bit is used; it becomes bit 7 (0x80) of the tuning word. */
	u8 ff_cap_rep;
	u8 ff_mcast_airtime_limit;
	u8 ptp_xmit;
	/* The FF_WORD_DAPROT bit of its word reaches the tuning word on each binding, even without
	   RADIO_FIXED_FRAME. The other members are copied only when that flag is set. */
	struct fixed_frame fixed_frame;
	/* Polling record bound to this radio, or NULL. vorn_poll_host_radio_list_uninit destroys a
	   record that is still bound here. */
	struct poll_host_data *data;
	/* Two-pointer arrays handed to the proc entries as their data: the text generator first, then
	   this record. They must outlive those entries. */
	void **info_ctx, **noack_ctx;
	/* Next older radio; new records go in at the head of the list. */
	struct radio *next;
	/* values last written to this radio's sysctl entries, by kind */
	int ctl_int;
	int ctl_vec[16];
	char ctl_text[2048];
};

/* Proc view context: {text generator, radio record}. */
typedef int (*vph_text_gen)(struct radio *radio, char *page, int count);

/* ---- timers ----------------------------------------------------------------------- */

/* Callback results */
#define OS_TIMER_FREE		(-1)
#define OS_TIMER_NEW_PERIOD	2

/* Receives the arg given when the timer was started. data_create passes its polling record, so the
   timer has to be stopped before that record is freed. */
typedef int (*os_timer_cb)(void *arg, u32 *new_period_us);

/* The kernel timer is embedded, so this record must not be freed while that timer is still
   pending. */
struct os_timer {
	/* Period in microseconds. The polling tick starts with 1000000, which is one second. */
	u32 period_us;
	u32 period_jiffies;
	os_timer_cb callback;
	void *arg;
	struct timer_list timer;
};

/* ---- lifecycle and radio list (main) -------------------------------------------- */

extern struct radio *radio_list;
/* Changed with local interrupts disabled, and a walk has to disable them too. */
extern struct poll_host_data *data_list;

/* A nonzero result ends the load before anything else has been set up. */
int vorn_poll_host_init(void);
void vorn_poll_host_uninit(void);
/* Returns the result of configuring the reset line; a nonzero value makes the load remove the
   hooks and radios again. */
int vorn_poll_host_io_init(void);
void vorn_poll_host_io_uninit(void);
void vorn_poll_host_gps_reset(int value);
/* Only clears the list head, so it must run before the first radio is added; radios already listed
   would be lost without being freed. */
void vorn_poll_host_radio_list_init(void);
/* Destroys bound polling records together with their radios. Run it after the hooks are gone, as
   both the load's error path and the unload do. */
void vorn_poll_host_radio_list_uninit(void);
/* Returns nothing: a caller learns whether the radio exists through vorn_poll_host_radio_find. A
   name already in the list is ignored and the existing settings stay as they are. */
void vorn_poll_host_radio_add(const char *name, int ptp, int mode, int option);
struct radio *vorn_poll_host_radio_find(const char *name);
/* Returns NULL for an unknown name. NULL data detaches the current polling record without freeing
   it. */
struct radio *vorn_poll_host_radio_set_data(const char *name, struct poll_host_data *data);
struct radio *vorn_poll_host_radio_get(struct poll_host_data *data);
/* Returns NULL on failure, with everything allocated so far released. The new record is linked
   into data_list but not to a radio; vorn_poll_host_radio_set_data does that. */
struct poll_host_data *vorn_poll_host_data_create(struct ieee80211com *ic,
						   struct ieee80211vap *vap, u32 role);
/* Accepts NULL. It does not clear a radio's data pointer, so a caller has to do that, as
   vorn_poll_host_radio_list_uninit does. */
void vorn_poll_host_data_destory(struct poll_host_data *data);
/* Walks data_list with interrupts disabled. */
struct poll_host_data *vorn_poll_host_data_find_ic(struct ieee80211com *ic);

/* ---- driver binding ---------------------------------------------------------------- */

extern struct crv_hook_cb *hook_cb;

/* The load ignores the result and goes on without working hooks. */
int vorn_poll_host_install_hooks(void);
void vorn_poll_host_uninstall_hooks(void);
/* NULL means the timer was not started; vorn_poll_host_data_create then gives up the whole polling
   record. */
struct os_timer *vorn_poll_host_start_os_timer(u32 period_us, os_timer_cb cb, void *arg);
/* Has to accept NULL: vorn_poll_host_data_destory passes all three of its timers, and only the
   tick is started at creation. */
void vorn_poll_host_stop_os_timer(struct os_timer *t);
u32 vorn_poll_host_us_to_jiffies(u32 us);
int vorn_poll_host_ht_comm_tx(struct poll_host_data *data, struct ht_msg *msg);
int poll_wmi_event_handler(struct ieee80211com *ic, u8 *buf, u16 len);
int vorn_poll_host_tx_classify(struct poll_host_data *data, const u8 *frame, u32 len, u8 *tid);
void vorn_poll_host_set_drv_sta_data(struct poll_host_data *data, struct poll_sta *sta);
void vorn_poll_host_clear_drv_sta_data(struct poll_host_data *data, struct poll_sta *sta);
/* Clears the node's station slot when it holds this station. */
void vorn_poll_host_unlink_drv_sta(struct poll_host_data *data, struct poll_sta *sta);
int vorn_poll_host_get_hostname(char *buf, u32 max);
void vorn_poll_host_set_drv_hostname(struct poll_host_data *data, struct poll_sta *sta);
u32 vorn_poll_host_get_node_ssid(struct poll_host_data *data, struct ieee80211_node *ni,
				 u8 *buf, u32 max);
void vorn_poll_host_set_scan_hostname(struct poll_host_data *data, const char *name,
				      struct crv_scan_entry *se);
void vorn_poll_host_set_scan_ssid(struct poll_host_data *data, const u8 *ie,
				  struct crv_scan_entry *se);
void vorn_poll_host_set_scan_ptpmode(struct poll_host_data *data, u8 mode,
				     struct crv_scan_entry *se);
u32 vorn_poll_host_get_random(void);
int vorn_poll_host_get_sta_conf_prio(struct poll_host_data *data, u8 *a, u8 *b);
void vorn_poll_host_get_sta_mgmt_rssi(struct poll_host_data *data, struct poll_sta *sta);
void vorn_poll_host_sta_bmiss_ind(struct poll_host_data *data);
void vorn_poll_host_indicate_assoc(struct poll_host_data *data, const u8 *mac, int flag);
void vorn_poll_host_reset_ff_rtt_active(struct poll_host_data *data);
void vorn_poll_host_set_node_rtt(struct poll_host_data *data, struct poll_sta *sta, u32 rtt);
void vorn_poll_host_set_node_amsdu_intolerant(struct poll_host_data *data, struct poll_sta *sta);
int vorn_poll_host_check_sta(struct poll_host_data *data, struct poll_sta *sta);
void vorn_poll_host_kick_sta(struct poll_host_data *data, struct poll_sta *sta, u32 min_age_ms);
/* The same by the station's address, for callers that hold no record
 * across the driver's calls (a kick may free it): the check reports in
 * *authorized whether the node is authorized now; the RTT with mac NULL
 * sets only the device's fixed-frame RTT. */
int vorn_poll_host_check_mac(struct poll_host_data *data, const u8 *mac, int was_authorized,
			     int *authorized);
void vorn_poll_host_kick_mac(struct poll_host_data *data, const u8 *mac, u32 min_age_ms);
void vorn_poll_host_set_mac_rtt(struct poll_host_data *data, const u8 *mac, u32 rtt);
void vorn_poll_host_set_tid5_rate_war(struct poll_host_data *data, int variant, int on);
void vorn_poll_host_link_key(struct ieee80211vap *vap, u8 key[16]);

/* ---- target requests ------------------------------------------------------------------ */

void vorn_poll_host_set_ptp_atpc_def_power(struct poll_host_data *data);
void vorn_poll_host_set_ptp_poll_info(struct poll_host_data *data, u16 timing_down,
				      u16 timing_up, u16 timing_burst, u8 noack_mode);
/* For radios that are not point-to-point; enable is 1 unless the radio's own value has been set. */
void vorn_poll_host_set_ptmp_poll_info(struct poll_host_data *data, u8 enable);
void vorn_poll_host_set_ptmp_sta_atpc(struct poll_host_data *data, u8 atpc_off);
void vorn_poll_host_set_sta_priority(struct poll_host_data *data, u8 priority, u8 no_auto);
void vorn_poll_host_set_ap_sta_priority(struct poll_host_data *data, const u8 *mac, u8 priority);
u32 vorn_poll_host_get_diag(struct poll_host_data *data, u32 index);
/* Target diagnostic write (indexes 0 to 31; the station hooks add 32 and 33). */
void vorn_poll_host_set_diag(struct poll_host_data *data, u32 index, u32 value);
void vorn_poll_host_set_host_diag(struct poll_host_data *data, u32 index, u32 value);
void vorn_poll_host_set_remote_target_diag(struct poll_host_data *data, const u8 *mac,
					   u32 index, u32 value);
void vorn_poll_host_set_remote_host_diag(struct poll_host_data *data, const u8 *mac,
					 u32 index, u32 value);
void vorn_poll_host_set_ignore_nav(struct poll_host_data *data, u8 flag);
void vorn_poll_host_hsr_diag(struct poll_host_data *data, const char *text);
void vorn_poll_host_set_reg(struct poll_host_data *data, u32 address, u32 bits, u8 shift,
			    u32 value);
void vorn_poll_host_get_reg(struct poll_host_data *data, u32 address, u32 bits, u8 shift);
void vorn_poll_host_get_txq_param(struct poll_host_data *data, u8 ac);
void vorn_poll_host_set_txq_param(struct poll_host_data *data, u8 ac, u16 aifsn, u16 cwmin,
				  u16 cwmax, u32 flags);
void vorn_poll_host_set_rate_override(struct poll_host_data *data, u8 first, u8 second,
				      u32 mcs_a, u32 streams_a, u32 width_a, u8 middle,
				      u32 mcs_b, u32 streams_b, u32 width_b);
void vorn_poll_host_set_swr_limit(struct poll_host_data *data, u8 enable, u8 limit);
void vorn_poll_host_set_evm_meas_config(struct poll_host_data *data, u16 value, u8 a, u8 b);
void vorn_poll_host_debug_tid(struct poll_host_data *data, u8 tid, u8 *mac, u8 value);
void vorn_poll_host_debug_block_sta(struct poll_host_data *data, const u8 *mac);
void vorn_poll_host_debug_unblock_sta(struct poll_host_data *data, const u8 *mac);
u32 vorn_poll_host_reg_mask(u32 bits);

/* ---- second half: tick, hooks and admission, dispatch, control plane ---------------- */

int vorn_poll_host_tick(void *arg, u32 *new_period_us);
void vorn_poll_host_ht_comm_rx(struct poll_host_data *data, u8 *buf, u32 len);
void vorn_poll_host_on_sta_destroy(struct poll_host_data *data, struct poll_sta *sta);
int vorn_poll_host_assoc_req_tx_should_add_ssid(struct poll_host_data *data, const u8 *receiver);
int vorn_poll_host_on_probe_req_tx(struct poll_host_data *data, const u8 *transmitter,
				   const u8 *receiver, struct ieee80211_node *ni, u8 **frm);
int vorn_poll_host_on_beacon_tx(struct poll_host_data *data, struct ieee80211_node *bss, u8 **frm);
int vorn_poll_host_on_assoc_req_tx(struct poll_host_data *data, const u8 *transmitter,
				   const u8 *receiver, struct ieee80211_node *ni, u8 **frm);
int vorn_poll_host_on_assoc_resp_tx(struct poll_host_data *data, const u8 *transmitter,
				    const u8 *receiver, u8 **frm);
int vorn_poll_host_on_deauth_tx(struct poll_host_data *data, const u8 *transmitter,
				const u8 *receiver, u32 x, const u8 *key, u8 **frm);
int vorn_poll_host_on_auth_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
			      const u8 *receiver, u32 x, const u8 *ie);
int vorn_poll_host_on_beacon_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				const u8 *receiver, u32 x, void *ie_or_scan);
int vorn_poll_host_on_assoc_req_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				   const u8 *receiver, u32 x, const u8 *ie, u8 **ssid_slot);
int vorn_poll_host_on_assoc_resp_rx(struct poll_host_data *data, int phase,
				    const u8 *transmitter, const u8 *receiver, u32 x,
				    const u8 *ie);
int vorn_poll_host_on_probe_req_rx(struct poll_host_data *data, int phase,
				   const u8 *transmitter, const u8 *receiver, u32 x,
				   const u8 *ie, void **state_slot);
int vorn_poll_host_on_deauth_rx(struct poll_host_data *data, int phase, const u8 *transmitter,
				const u8 *receiver, u32 x, const u8 *key, const u8 *body,
				u32 len);
int vorn_poll_host_on_sta_disconnect(struct poll_host_data *data, const u8 *mac);
int vorn_poll_host_on_sta_connect(struct poll_host_data *data, const u8 *mac, int flag, u32 x);
int vorn_poll_host_on_sta_authorize(struct poll_host_data *data, const u8 *mac);
int vorn_poll_host_on_scan(struct poll_host_data *data, int phase);
int vorn_poll_host_is_ap_valid(struct poll_host_data *data, const u8 *mac);
void vorn_poll_host_set_dfs_backoff(struct poll_host_data *data, u32 value);

/* tick, timers and the exchange senders (vph_tick.c) */
int vorn_poll_host_sta_timer_cb(void *arg, u32 *new_period_us);
int vorn_poll_host_assoc_ind_cb(void *arg, u32 *new_period_us);
u32 vorn_poll_host_probe_period(struct poll_host_data *data);
u32 vorn_poll_host_history_period(struct poll_host_data *data);
void vorn_poll_host_send_probe(struct poll_host_data *data);
void vorn_poll_host_send_history(struct poll_host_data *data);
void vorn_poll_host_send_summary_req(struct poll_host_data *data);
void vorn_poll_host_send_history_req(struct poll_host_data *data);
void vorn_poll_host_send_local_summary(struct poll_host_data *data);
void vorn_poll_host_send_summary_slot(struct poll_host_data *data, u32 slot, const u8 *mac);
/* Probe recorder: m holds the first four measurement bytes. */
void vorn_poll_host_record_probe(struct poll_host_data *data, struct poll_sta *sta, u8 seq,
				 u8 index, const u8 *m);
void vorn_poll_host_on_rx_evm_meas(struct poll_host_data *data, const u8 *mac, u8 seq,
				   u8 index, u8 m0, u8 m1, u8 m2, u8 m3);
void vorn_poll_host_on_rx_host_container(struct poll_host_data *data, const u8 *mac,
					 const u8 *b, u32 length, const u8 *buffer);

/* Comes after the GPIO setup during load, and a failure undoes that setup. */
int vorn_poll_host_init_proc_sysctl(void);
void vorn_poll_host_uninit_proc_sysctl(void);
/* Last step of the load, so no error path needs to call its counterpart. */
int vorn_poll_host_init_char_dev(void);
void vorn_poll_host_uninit_char_dev(void);
/* Per-radio sysctl template (VPH_RADIO_ENTRIES entries and the end entry). */
extern const struct ctl_table vorn_poll_host_radio_template[VPH_RADIO_ENTRIES + 1];
/* Shared by "info" and "noack_info". The entry's data pointer tells the two views apart, since it
   carries the generator and the radio. */
extern const struct file_operations vorn_poll_host_proc_fops;
extern const struct file_operations vorn_poll_host_char_fops;

/* ---- log buffer and proc views (vph_proc.c) --------------------------------------- */

#define VPH_LOG_CHUNK		768

/* One piece of a log text, doubly linked. A piece holds at most 768 bytes, so a text of 2000 bytes
   needs at least three. */
struct vorn_poll_log_chunk {
	u8 data[VPH_LOG_CHUNK];
	u32 used;
	struct vorn_poll_log_chunk *next, *prev;
};

/* Keeps both ends of the chunk list, and a cursor made of a chunk and an offset beside the plain
   position, because a plain position alone would need a walk along the list to find its byte. */
struct vorn_poll_log_buffer {
	u32 total;
	struct vorn_poll_log_chunk *first, *last;
	u32 pos;
	struct vorn_poll_log_chunk *cursor;
	u32 cursor_off;
};

typedef void (*vorn_poll_log_copy)(const u8 *bytes, u32 length, void *ctx);

struct vorn_poll_log_buffer *vorn_poll_log_buffer_create(void);
void vorn_poll_log_buffer_puts(struct vorn_poll_log_buffer *b, const void *bytes, u32 length);
/* The format attribute lets the compiler check the arguments from the third one on against the
   format string, which is the second. */
int vorn_poll_log_buffer_printf(struct vorn_poll_log_buffer *b, const char *fmt, ...)
	__attribute__((format(printf, 2, 3)));
u32 vorn_poll_log_buffer_get_length(struct vorn_poll_log_buffer *b);
u32 vorn_poll_log_buffer_read_ex(struct vorn_poll_log_buffer *b, vorn_poll_log_copy copy,
				 u32 count, void *ctx);
u32 vorn_poll_log_buffer_read(struct vorn_poll_log_buffer *b, void *dest, u32 count);
u32 vorn_poll_log_buffer_lseek(struct vorn_poll_log_buffer *b, s32 offset, int origin);
void vorn_poll_log_buffer_destroy(struct vorn_poll_log_buffer *b);

/* View generators (the view context's first word): a new buffer, filled
 * when the radio has a polling record. */
struct vorn_poll_log_buffer *vorn_poll_host_info_text(struct radio *radio);
/* Must keep the same signature as vorn_poll_host_info_text. Both are stored as void pointers in
   the view contexts, where the compiler can no longer check the type. */
struct vorn_poll_log_buffer *vorn_poll_host_noack_info_text(struct radio *radio);

/* ---- PTMP network configuration (vph_netconf.c) ------------------------------------ */

void vorn_poll_host_build_ptmp_netconf(struct poll_host_data *data, struct ptmp_netconf *nc,
				       u32 bandwidth);
void vorn_poll_host_init_ptmp_netconf(struct poll_host_data *data, u32 bandwidth);
void vorn_poll_host_send_ptmp_netconf(struct poll_host_data *data, u32 bandwidth);
void vorn_poll_host_get_ptmp_netconf(struct poll_host_data *data);
/* The target's report (HT_NETCONF_FIELDS values in record order). */
void vorn_poll_host_store_ptmp_netconf(struct poll_host_data *data, const u32 *f);
void vorn_poll_host_netconf_command(struct poll_host_data *data, const char *text);
/* The reported record as text; returns the length written. */
u32 vorn_poll_host_netconf_dump(struct poll_host_data *data, char *buf, u32 cap);
int vorn_poll_host_parse_dec(const char *s, s32 *out);

/* ---- character device (vph_chardev.c) ------------------------------------------------ */

/* Summary slot of a width class; -1 outside the table. */
int vorn_poll_host_width_slot(u32 width_class);

#endif
