/*
 * vorn_poll_host: records shared by the module's sources (and readable by
 * its host tests): polling record, station store, page pool, target
 * messages, host containers, the polling element and the cipher and hash.
 * Only fixed-width types and pointers; kernel objects stay in vph_int.h.
 */
#ifndef VPH_REC_H
#define VPH_REC_H

#ifdef __cplusplus
#include <stddef.h>
#include <stdint.h>
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
extern "C" {
#else
#include <linux/types.h>
#endif

struct ieee80211com;
struct ieee80211vap;
struct os_timer;

/* ---- byte order: integers on the wire are high byte first ------------- */

/* The width (1 to 4) low bytes of v at p, high byte first. */
static inline void vph_put_be(u8 *p, u32 v, int width)
{
	int i;

	for (i = 0; i < width; i++)
		p[i] = (u8)(v >> (8 * (width - 1 - i)));
}

/* The integer of width (1 to 4) bytes at p, high byte first. */
static inline u32 vph_get_be(const u8 *p, int width)
{
	u32 v = 0;
	int i;

	for (i = 0; i < width; i++)
		v = (v << 8) | p[i];
	return v;
}

/* ---- cipher and keyed hash --------------------------------------------- */

typedef struct {
	u32 ks[44];		/* 11 round keys of four columns */
} aes_encrypt_ctx;

typedef struct {
	u32 ks[44];
} aes_decrypt_ctx;

int aes_init(void);
int aes_encrypt_key128(const u8 *key, aes_encrypt_ctx *ctx);
int aes_decrypt_key128(const u8 *key, aes_decrypt_ctx *ctx);
int aes_encrypt(const u8 *in, u8 *out, const aes_encrypt_ctx *ctx);
int aes_decrypt(const u8 *in, u8 *out, const aes_decrypt_ctx *ctx);

#define SHA1_DIGEST_SIZE	20
#define SHA1_OK			0
#define SHA1_NULL		1
#define SHA1_TOO_LONG		2
#define SHA1_STATE_ERROR	3

typedef struct {
	u32 state[5];
	u32 len_lo, len_hi;	/* message length in bits */
	u8 block[64];
	u32 used;		/* bytes in block */
	int computed;		/* the result was taken */
	int corrupted;		/* an error code, once one happened */
} SHA1_CTX;

void SHA1Init(SHA1_CTX *ctx);
int SHA1Update(SHA1_CTX *ctx, const u8 *data, u32 len);
int SHA1Final(u8 digest[SHA1_DIGEST_SIZE], SHA1_CTX *ctx);
void hmac_sha1(const u8 *msg, u32 msg_len, const u8 *key, u32 key_len,
	       u8 digest[SHA1_DIGEST_SIZE]);

/* ---- page pool ----------------------------------------------------------- */

struct vph_page_pool {
	u32 flags;
	u32 obj_size;
	u32 slot_size;
	u32 total;
	u32 per_page;
	u32 npages;
	u8 *bitmap;		/* 1 = free */
	unsigned long *pages;
};

struct vph_page_pool *vorn_poll_host_page_pool_create(u32 obj_size, u32 count, u32 flags);
void *vorn_poll_host_page_pool_alloc(struct vph_page_pool *pool);
void vorn_poll_host_page_pool_free(struct vph_page_pool *pool, void *obj);
void vorn_poll_host_page_pool_destroy(struct vph_page_pool *pool);

/* ---- station store ------------------------------------------------------------ */

#define STA_ADMITTED		0x1
#define STA_CONNECTED		0x2
#define STA_AUTH_PENDING	0x4
#define STA_AUTHORIZED		0x8
#define STA_REMOVE		0x10
#define STA_LITE		0x20
#define STA_DEFERRED		0x40
#define STA_ASSOC_FLAG		0x80
#define STA_WAS_AUTHORIZED	0x100

#define VPH_HASH_SIZE		256
#define VPH_POOL_OBJECTS	104
#define VPH_SUMMARY_SLOTS	7
#define VPH_SUMMARY_BYTES	512
#define VPH_EVM_RING		64

struct poll_sta_head {
	u32 flags;
	u32 stamp;
	u8 mac[6];
	struct poll_sta_head *next;
	struct poll_sta_head *hash_next;
};

/* Blocked-station and deferred-association entries: the head alone. */
struct poll_sta_lite {
	struct poll_sta_head h;
};

struct poll_sta_def {
	struct poll_sta_head h;
};

struct evm_history {
	u8 id;
	u8 last_seq;
	u8 idx;
	u8 ring[4][VPH_EVM_RING];
};

struct link_block {
	u8 rssi[2];		/* second byte: PTP or PTMP position */
	u32 rate;
	u16 err_rate;
	u16 use;
	u8 seg_rssi[4][2];	/* primary 20, secondary 20, 40, 80: chain 0 and 1 */
	u32 dur, dur_u;		/* peer durations of the link report */
	struct evm_history evm[3];
};

struct summary_slot {
	u32 stamp;
	u8 seq;
	u8 reserved;
	u16 length;
	u8 data[VPH_SUMMARY_BYTES];
};

struct summary_block {
	struct summary_slot slot[VPH_SUMMARY_SLOTS];
};

/* Station-report values kept as the reports gave them (user-space records). */
struct sta_report {
	u8 flag_a, flag_b, dpri, apri;
	u32 word_a, word_b, word_c;
	u8 byte_a, byte_b, active, byte_c, byte_d;
	u8 byte_e;		/* the probe row the target gives the station */
	u16 half_a, half_b, half_c, half_d;
	u8 bytes_a[5], bytes_b[5];
	u32 last_report_ms;
	u8 ff_dl_alloc;		/* station: announced by the access point */
	u16 ff_frame_dur;
	u8 cap_rep;
};

/* Block-acknowledgement record of one traffic identifier (no-ack link). */
struct ba_record {
	u16 start_seq, end_seq, start_bit;
	u32 bitmap[8];
	u32 seq_reg;
	u32 reg[3];
};

#define VPH_RC_RATES		255	/* the report's count is one byte */

struct noack_rc {
	u8 rix, probe_rix, ncpc, count;
	u32 overall_per;
	u32 last_check, last_change, last_probe, next_probe;
	u32 rate[VPH_RC_RATES];
};

struct poll_sta {
	struct poll_sta_head h;
	char hostname[33];
	u8 ssid_ie[35];
	u8 dev_a, dev_b;
	u32 peer_caps;
	u32 peer_word;
	u32 token_ap;
	u32 token;
	u32 t_connect;
	u32 t_auth;
	u8 evm_idx;
	u8 dl_cap_pct, ul_cap_pct;
	u32 rtt;
	struct link_block a;
	u8 evm_seen;
	u32 evm_stamp[3];
	u8 evm_meas_state;
	struct link_block b;
	u32 ptmp[16];		/* priorities, activity, per-station values */
	u32 last_poll_ms;
	struct summary_block *summary;
	struct sta_report rep;
	struct ba_record ba_rx[4], ba_tx[4];
	struct noack_rc rc;
};

/* Scan entries a polling record keeps at most: every beacon sender with
 * a polling element gets one, so the air decides how many there are. */
#define VPH_SCAN_MAX		64

struct poll_scan {
	u8 mac[6];
	char hostname[33];
	u8 ssid_ie[35];
	u8 ptp_mode;
	struct poll_scan *next;
};

/* ---- polling record --------------------------------------------------------- */

#define PHD_PTP			1
#define PHD_STA_PASS		2
#define PHD_MODE_A		3
#define PHD_MODE_B		4
#define PHD_ASSOC_IND		6

#define CFG_OPTION		(1u << 0)
#define CFG_ATPC		(1u << 1)
#define CFG_LOCAL_SUMMARY_SENT	(1u << 2)
#define CFG_POLL_FLAG		(1u << 3)
#define CFG_STA_HELLO_SENT	(1u << 4)
#define CFG_FIXED_FRAME		(1u << 13)
#define CFG_NOACK_ACTIVE	(1u << 14)
#define CFG_NOACK		(1u << 15)

#define TUNING_DAPROT		(1u << 6)

#define ROLE_AP			1
#define ROLE_STA		2

#define PTMP_NETCONF_BYTES	104
#define VPH_PASS_MAX		160	/* MACs that fit one poll list */

/* Fixed-frame block: 32-bit bit field, four bytes, 16-bit word (bit 0
 * daprot, bit 1 the bit after it, high byte the station receive
 * threshold). */
struct fixed_frame {
	u32 bits;
	u8 b[4];
	u16 word;
};

#define FF_WORD_DAPROT		0x1
#define FF_WORD_NEXT		0x2

/* PTMP network configuration record (PTMP_NETCONF_BYTES, native order,
 * fields back to back as the target reads them). */
struct ptmp_netconf {
	u32 flags;
	u16 down_dur_min, cfp_dur_min, cbp_dur_slot, down_dur, up_dur, cbp_dur;
	u16 cbp_usable_dur, downlink_active_thresh, cbp_duty_cycle_thresh, cbp_duty_cycle_hwm;
	u8 duty_cycle_metric_maws, duty_cycle_metric_sms, high_contention_sta_count;
	u8 cbp_use_sta_count_limit;
	u32 activity_aging, activity_aging_da, activity_aging_hb, usage_report_interval;
	u32 sounding_interval, eval_report_interval, network_config_interval;
	u16 high_contention_min_down_dur, high_contention_min_up_dur;
	u16 cbp_use_txop_cycle_window, cbp_use_allowed_in_window, down_dur_gap, up_dur_gap;
	u8 dl_rate_ratio_thresh_nr, dl_per_thresh_nr, ul_rate_ratio_thresh_nb, ul_per_thresh_nb;
	u8 ul_rate_ratio_thresh_nr, ul_per_thresh_nr, txop_qual_thresh_nr_nb, cms_bias;
	u16 hyb_cfp_min_dur_low_use, hyb_bal_dl_avg_dur_thresh, hyb_bal_dl_avg_txuse_thresh;
	u16 hyb_cfp_dur_unit;
	u8 voip_bias, voip_pps_min, voip_pps_max, atpc_target_rssi;
	u16 ff_frame_dur;
	u8 ff_dl_alloc, ff_cbp_slots, ff_dl_ctrl_rate, ff_ul_ctrl_rate, ff_dl_swr_count;
	u8 ff_ul_swr_count;
	u16 ff_dack_arbit_max;
	u8 ff_unit_shift, ff_guard_units;
	s8 atpc_max_power, atpc_min_power;
	u8 ff_mcast_airtime_limit, ff_sta_rx_rssi_th;
};

/* Access-point report values kept as the target gave them. */
struct ap_report {
	u8 active_count, peer_flag, dl_cap_pct, ul_cap_pct;
	u32 avg_tx_rate, avg_rx_rate;
	u16 w[5];
	u32 d[7];
	u16 rx_per, rx_use, tx_per, tx_use;
	u32 rx_val, tx_val;
	u32 e[4];
	u8 b[3], c[4], f[4];
	u16 h[6], g[4];
};

struct poll_host_data {
	struct ieee80211com *ic;
	struct ieee80211vap *vap;
	u8 poll_enabled;
	unsigned long state;
	u32 chan_freq_mhz, centre_freq_mhz;
	u8 ht_width, chan_bw_mhz;
	u8 link_byte;
	u32 cfg;
	u16 tuning;
	struct ptmp_netconf netconf_target;	/* as the target last reported it */
	struct ptmp_netconf netconf_custom;
	u8 netconf_bw;
	u32 netconf_state;
	u8 atpc[4];
	u8 ptp_xmit;
	u8 ff_mcast_airtime_limit;
	struct fixed_frame fixed_frame;
	u32 role;
	char hostname[33];
	u8 mgmt_peer_mac[6];
	u8 mgmt_rssi[2];
	u32 mgmt_arg[2];
	struct os_timer *tick_timer, *sta_timer, *assoc_ind_timer;
	struct poll_host_data *next;
	u32 target_diag[32];
	u32 host_diag[32];
	u32 t_hc6, t_hc5;
	u8 hc5_seq[3][3];
	u8 hc5_rot, hc5_rot2;
	struct summary_slot local_summary[VPH_SUMMARY_SLOTS];
	u32 t_hc8;
	u8 hc8_cursor[6];
	u8 local_slot;
	struct poll_sta_head *sta_list;
	void *sta_hash;		/* AP: 256 buckets; station: current AP entry */
	struct poll_sta_head *blocked_list;
	struct poll_sta_head **blocked_hash;
	struct poll_sta_head *deferred_list;
	u32 sta_count;
	u32 ap_stats[48];	/* capacity, RTT and statistics (target reports) */
	u16 max_rtt;
	u8 sta_pass_cursor[6], hc6_cursor[6], hc11_cursor[6];
	u32 t_hc11;
	struct vph_page_pool *sta_pool, *summary_pool, *small_pool;
	struct poll_scan *scan_list;
	struct ap_report aprep;
	u8 ro[9];		/* last rate override written */
	u8 pass_macs[6 * VPH_PASS_MAX];	/* the station timer's poll list */
};

/* sta_hash as buckets (access point) */
static inline struct poll_sta_head **vph_sta_buckets(struct poll_host_data *d)
{
	return (struct poll_sta_head **)d->sta_hash;
}

struct poll_sta *vorn_poll_host_create_sta(struct poll_host_data *data, const u8 *mac);
void vorn_poll_host_destroy_sta(struct poll_host_data *data, struct poll_sta *sta);
struct poll_sta_lite *vorn_poll_host_create_sta_lite(struct poll_host_data *data, const u8 *mac);
void vorn_poll_host_destroy_sta_lite(struct poll_host_data *data, struct poll_sta_lite *e);
struct poll_sta_def *vorn_poll_host_create_sta_def(struct poll_host_data *data, const u8 *mac);
void vorn_poll_host_destroy_sta_def(struct poll_host_data *data, struct poll_sta_def *e);
struct poll_sta_head *vorn_poll_host_sta_list_find(struct poll_sta_head *head, const u8 *mac);
void vorn_poll_host_sta_list_add(struct poll_sta_head **head, struct poll_sta_head *e);
void vorn_poll_host_sta_list_add_tail(struct poll_sta_head **head, struct poll_sta_head *e);
void vorn_poll_host_sta_list_remove(struct poll_host_data *data, struct poll_sta_head **head,
				    const u8 *mac);
void vorn_poll_host_sta_list_cleanup(struct poll_host_data *data, struct poll_sta_head **head);
struct poll_sta_head *vorn_poll_host_sta_hash_find(struct poll_sta_head **hash, const u8 *mac);
void vorn_poll_host_sta_add(struct poll_sta_head **hash, struct poll_sta_head **head,
			    struct poll_sta_head *e);
void vorn_poll_host_sta_mark_remove(struct poll_sta_head **hash, struct poll_sta_head *head,
				    const u8 *mac);
int vorn_poll_host_sta_remove(struct poll_host_data *data, struct poll_sta_head **hash,
			      struct poll_sta_head **head, const u8 *mac);
struct poll_scan *vorn_poll_host_create_scan(const u8 *mac);
struct poll_scan *vorn_poll_host_scan_list_find(struct poll_scan *head, const u8 *mac);
/* Unlinks the entry of mac; without one, when the list holds VPH_SCAN_MAX
 * entries, unlinks the last (heard longest ago) and makes it over for
 * mac. NULL otherwise: the caller makes a new entry. */
struct poll_scan *vorn_poll_host_scan_list_take(struct poll_scan **head, const u8 *mac);
void vorn_poll_host_scan_list_add(struct poll_scan **head, struct poll_scan *e);
void vorn_poll_host_scan_list_cleanup(struct poll_scan **head);

/* ---- host-target messages ------------------------------------------------------ */

#define HT_COMM_WMI_CMDID	0x9064
#define HT_COMM_WMI_EVENTID	0x901f
#define HT_MSG_CAPACITY		1024

enum {
	HT_MSG_SET_DIAG = 1, HT_MSG_GET_DIAG = 2, HT_MSG_REG_VALUE = 3,
	HT_MSG_GET_SYS_INFO = 5, HT_MSG_SYS_INFO = 6, HT_MSG_STA_CONNECT = 7,
	HT_MSG_STA_DISCONNECT = 8, HT_MSG_GET_RATES = 9, HT_MSG_RATES = 10,
	HT_MSG_TARGET_LOG = 11, HT_MSG_PTP_POLL_INFO = 12, HT_MSG_PTMP_POLL_INFO = 13,
	HT_MSG_PTP_TICK = 14, HT_MSG_LINK_STATUS = 15, HT_MSG_PTMP_TICK = 16,
	HT_MSG_AP_STATUS = 17, HT_MSG_POLL_STA = 18, HT_MSG_NOACK_REPORT = 19,
	HT_MSG_POLL_LIST = 20, HT_MSG_STA_REPORT = 21, HT_MSG_GET_TXQ_PARAM = 22,
	HT_MSG_SET_TXQ_PARAM = 23, HT_MSG_TXQ_PARAM = 24, HT_MSG_HSR_DIAG = 25,
	HT_MSG_HSR_RESPONSE = 26, HT_MSG_SET_REG = 27, HT_MSG_GET_REG = 28,
	HT_MSG_REG_VALUE_ALT = 29, HT_MSG_RATE_OVERRIDE = 30, HT_MSG_SWR_LIMIT = 31,
	HT_MSG_STA_AUTHORIZED = 32, HT_MSG_PTMP_NETCONF = 33,
	HT_MSG_GET_PTMP_NETCONF = 34, HT_MSG_STA_STATUS = 35,
	HT_MSG_HOST_CONTAINER_TX = 36, HT_MSG_HOST_CONTAINER_RX = 37,
	HT_MSG_STA_PRIORITY = 38, HT_MSG_EVM_MEAS = 39, HT_MSG_EVM_MEAS_CONFIG = 40,
	HT_MSG_DEBUG_TID = 41, HT_MSG_TARGET_TEXT = 42, HT_MSG_IGNORE_NAV = 43,
	HT_MSG_DFS_BACKOFF = 50,
};

/* Field counts of the fixed report layouts (one value per wire field). */
#define HT_SYS_INFO_FIELDS	15
#define HT_AP_STATUS_FIELDS	57
#define HT_STA_STATUS_FIELDS	39
#define HT_STA_ENTRY_FIELDS	37
#define HT_NOACK_FIELDS		26
#define HT_NETCONF_FIELDS	58
#define HT_BA_FIELDS		7

struct ht_sta_entry {
	u8 addr[6];
	u32 f[HT_STA_ENTRY_FIELDS];	/* the entry's fields after the address */
};

struct ht_ba_entry {
	u16 a, b, c;
	u8 bitmap[32];
	u32 d[4];
};

struct ht_msg {
	u32 format;
	u8 reserved1;
	u16 type;
	u16 reserved2;
	union {
		struct { u32 index; u32 value; } diag;		/* 1, 2 */
		struct { u32 address; u32 value; } reg_value;	/* 3, 29 */
		struct { u32 f[HT_SYS_INFO_FIELDS]; u16 txq[16]; } sys_info;	/* 6: txq after field 9 */
		struct {					/* 7, 8 */
			u8 addr[6];
			u8 b0, b1;
			u32 w0, w1, w2, w3;
			u8 b2, b3, b4, b5;
		} sta_connect;
		struct { u8 width; u8 second; } get_rates;	/* 9 */
		struct {					/* 10 */
			u32 value;
			u8 width, second, count;
			const u8 *code, *min_col, *thr_col;
			u8 tail, zero1, zero2, def_code;
		} rates;
		struct { u16 length; char *text; } log;		/* 11, 42 */
		struct {					/* 12 */
			u16 flags;
			u16 timing_down, timing_up, timing_burst;
			u8 atpc[3];
			u8 def_power;
			u8 ptp_xmit;
		} ptp_poll_info;
		struct {					/* 13 */
			u8 enable, mode, atpc_off, def_power, fixed_frame;
		} ptmp_poll_info;
		struct {					/* 15 */
			u32 chan_freq, centre_freq;
			u8 ht_width, chan_bw, noack;
			u32 peer_dur, peer_dur2;
			u8 poll_flag, link_byte;
		} link_status;
		struct { u32 f[HT_AP_STATUS_FIELDS]; } ap_status;	/* 17 */
		struct { u8 addr[6]; } sta;			/* 18, 32 */
		struct {					/* 19 */
			u8 addr[6];
			u32 f[HT_NOACK_FIELDS];	/* 12 before the entries, 14 after */
			struct ht_ba_entry rx[4], tx[4];
			u8 count;
			u32 *values;
			u8 last;
		} noack;
		struct { u8 count; const u8 *addrs; } poll_list;	/* 20 */
		struct { u8 count; struct ht_sta_entry *entries; } sta_report;	/* 21 */
		struct { u8 ac; u16 aifsn, cwmin, cwmax; u32 flags; } txq;	/* 22-24 */
		struct { u8 length; char *text; } hsr;		/* 25, 26 */
		struct { u32 address, mask, value; u8 shift; } reg;	/* 27, 28 */
		struct { u8 first, second, code_a, middle, code_b; } rate_override;	/* 30 */
		struct { u8 enable, limit; } swr;		/* 31 */
		struct { u32 f[HT_NETCONF_FIELDS]; } netconf;	/* 33 */
		struct { u8 width, custom_width; } get_netconf;	/* 34 */
		struct { u32 f[HT_STA_STATUS_FIELDS]; } sta_status;	/* 35 */
		struct {					/* 36, 37 */
			u8 addr[6];
			u8 row, stream;		/* 36 */
			u8 meas[7];		/* 37 */
			u16 length;
			u8 *data;
		} container;
		struct { u8 addr[6]; u8 priority, second; } sta_priority;	/* 38 */
		struct { u8 addr[6]; u8 meas[6]; } evm_meas;	/* 39 */
		struct { u16 value; u8 a, b; } evm_config;	/* 40 */
		struct { u8 tid; u8 addr[6]; u8 value; } debug_tid;	/* 41 */
		struct { u8 flag; } ignore_nav;			/* 43 */
		struct { u8 value; } dfs_backoff;		/* 50 */
	} u;
};

u32 vorn_poll_ht_comm_setup(void *context, struct ht_msg *msg, u8 *buf, u32 capacity);
u32 vorn_poll_host_ht_comm_prepare(void *context, struct ht_msg *msg, u8 **cursor, u32 capacity);
int vorn_poll_ht_comm_parse(void *context, const u8 *buf, u32 length, struct ht_msg *msg);
/* HT_MSG_RATES answer for a channel width (40, 80, any other: 20 MHz). */
void vorn_poll_ht_comm_rates(struct ht_msg *msg, u8 width, u8 second);
/* Frees what the decoder allocated for a message. */
void vorn_poll_ht_comm_release(struct ht_msg *msg);
/* Reverses the bytes of every 32-bit word of buf[0..len); a trailing
 * partial word is reversed as if padded with zeros, within len. */
void vorn_poll_host_wmi_dword_swap(u8 *buf, u32 len);

/* ---- host containers ----------------------------------------------------------- */

enum {
	HC_PROBE = 5, HC_EVM_HISTORY = 6, HC_HOST_DIAG = 7, HC_SUMMARY_REQ = 8,
	HC_SUMMARY = 9, HC_TARGET_DIAG = 10, HC_HISTORY_REQ = 11,
};

#define HC_EVM_HISTORY_BYTES	259

struct host_container {
	u8 kind;
	u16 length;
	u8 b0, b1, b2;
	u16 data_length;
	u32 value;
	u8 *data;		/* kind 6: histories, kind 9: summary data */
};

u32 vorn_poll_host_setup_packet(const struct host_container *hc, u8 **cursor);
int vorn_poll_host_parse_packet(const u8 *bytes, u32 length, struct host_container *hc);

/* ---- polling vendor element ------------------------------------------------------ */

enum {
	POLL_IE_BEACON = 1, POLL_IE_ASSOC_REQ = 2, POLL_IE_ASSOC_RESP = 3,
	POLL_IE_PROBE_REQ = 4, POLL_IE_DEAUTH = 12,
};

#define POLL_IE_ID		0xdd
#define POLL_IE_VERSION		2
#define POLL_IE_CONTENT		8
#define POLL_IE_MAX_PAYLOAD	128
#define POLL_IE_DEAUTH_LEN	44

extern const u8 vorn_poll_host_oui[3];

struct poll_ie {
	u8 version;
	u8 kind;
	u16 length;			/* L */
	u16 content;
	u8 sender[6];
	/* beacon */
	u8 radio_addr[6];
	u32 caps;
	u32 noack;
	/* association request and response */
	u8 dev_a, dev_b;
	u32 word;			/* request: capability; response: station word */
	u32 zero;
	u32 tail_word;			/* request: the AP entry's word */
	u8 rssi[2];
	/* texts: host name and SSID */
	u8 hostname_len;
	u8 hostname[64];
	u8 ssid_len;
	u8 ssid[64];
	/* deauthentication */
	u32 stamp;
	u8 inner[16];
};

u32 vorn_poll_host_proto_insert_ie(const u8 *transmitter, const u8 *receiver,
				   struct poll_ie *ie, u8 **cursor);
int vorn_poll_host_proto_parse_ie(const u8 *transmitter, const u8 *receiver,
				  struct poll_ie *ie, const u8 *element, u32 avail);
int vorn_poll_host_proto_check_ie(const u8 *element, u32 avail);
void vorn_poll_host_proto_create_key(const u8 *transmitter, const u8 *receiver,
				     u8 digest[SHA1_DIGEST_SIZE]);
void vorn_poll_host_proto_encrypt(const u8 *key, const u8 *in, u32 len, u8 *out);
void vorn_poll_host_proto_decrypt(const u8 *key, const u8 *in, u32 len, u8 *out);
/* Fills a deauthentication element record: time stamp, masked sender,
 * inner block under the link key. */
void vorn_poll_host_proto_fill_deauth(struct poll_ie *ie, const u8 *transmitter,
				      const u8 *receiver, const u8 *link_key, u32 stamp);
/* 0 genuine, else -1 to -8; a zero link key skips the inner block. */
int vorn_poll_host_proto_check_deauth(const u8 *transmitter, const u8 *receiver,
				      const u8 *element, u32 avail, const u8 *link_key);

#ifdef __cplusplus
}
#endif

#endif
