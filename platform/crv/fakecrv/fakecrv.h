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

/* ---- host hooks, devices, WMI (crv/crv_host.h) ----------------------------
 * Call fakecrv_reset() before kshim_reset(): it frees what the previous
 * test left through the kernel stand-in's allocator. */
struct ieee80211com;
struct ieee80211vap;
struct ieee80211_node;

#define FAKECRV_SCRIPT_MAX	1024
#define FAKECRV_NO_HANDLER	(-100)	/* no handler registered for the event */
#define FAKECRV_PAST_EVENT	(-101)	/* the handler wrote past the event */

struct fakecrv_calls {
	uint32_t find_node;
	uint32_t indicate_assoc;
	uint32_t kick_node;
	uint32_t bmiss;
	uint32_t kickout_notify;
	int last_flag;
	int last_reason;
	uint8_t last_mac[6];
};

void fakecrv_host_reset(void);
/* Registration: the next ones fail; the reported device size differs. */
void fakecrv_hook_register_fails(int fails);
void fakecrv_sizes_differ(int differ);
int fakecrv_hooks_registered(void);

struct ieee80211com *fakecrv_dev_create(const char *name, const uint8_t mac[6], int ptp);
/* Creates a VAP (with its BSS node) and calls hook slot 0; the hook's
 * result in *hook_result (-1 when no hooks are registered). */
struct ieee80211vap *fakecrv_vap_create(struct ieee80211com *ic, int role, const uint8_t mac[6],
					int *hook_result);
/* Calls hook slot 1, then removes the VAP. */
void fakecrv_vap_delete(struct ieee80211vap *vap);
void fakecrv_vap_set_key(struct ieee80211vap *vap, int slot, const uint8_t *key, uint16_t len);
struct ieee80211_node *fakecrv_node_add(struct ieee80211com *ic, struct ieee80211vap *vap,
					const uint8_t mac[6]);
void fakecrv_node_remove(struct ieee80211com *ic, struct ieee80211_node *ni);
/* Node fields the module reads and writes. */
void fakecrv_node_set(struct ieee80211_node *ni, int authorized, uint16_t associd,
		      uint32_t state_stamp, uint32_t assoc_stamp);
uint32_t fakecrv_node_distance(struct ieee80211_node *ni);
uint32_t fakecrv_node_ack_timeout(struct ieee80211_node *ni);
int fakecrv_node_amsdu_intolerant(struct ieee80211_node *ni);
uint32_t fakecrv_ic_ff_rtt(struct ieee80211com *ic, int *active);
/* The station record the module linked to a node, or NULL. */
void *fakecrv_node_poll_sta(struct ieee80211_node *ni);
/* The node leaves its VAP as the driver lets it: the disconnection hook,
 * then, when a station is linked to it, the node destruction hook. The
 * node itself stays. */
void fakecrv_node_leave(struct ieee80211vap *vap, struct ieee80211_node *ni);
/* The driver frees a node: the node destruction hook when a station is
 * linked to it, then the node goes (its VAP may be gone already). */
void fakecrv_node_destroy(struct ieee80211com *ic, struct ieee80211_node *ni);
/* Runs inside ieee80211_kick_node, where the driver lets the kicked node
 * leave and other driver work (frames received meanwhile) may run before
 * the kick returns. NULL removes it. */
void fakecrv_set_kick_hook(void (*hook)(void *arg, struct ieee80211vap *vap,
					struct ieee80211_node *ni), void *arg);
/* Nodes still held (found and not freed). */
int fakecrv_nodes_held(void);
const struct fakecrv_calls *fakecrv_calls(void);

/* Driver allocator: failure after n more allocations; outstanding count. */
void fakecrv_alloc_fail_after(uint32_t n);
void fakecrv_alloc_faults_off(void);
int32_t fakecrv_alloc_outstanding(void);

/* WMI commands sent, in order: bytes as sent (target order). */
uint32_t fakecrv_wmi_count(void);
const uint8_t *fakecrv_wmi_cmd(uint32_t i, uint32_t *len, uint32_t *cmd_id);
void fakecrv_wmi_clear(void);
void fakecrv_wmi_alloc_fail_after(uint32_t n);
void fakecrv_wmi_alloc_faults_off(void);
int32_t fakecrv_wmi_buffers_outstanding(void);
int fakecrv_event_handlers(struct ieee80211com *ic);
/* Hands event bytes (as the target sends them) to the handler registered
 * for the id; its result, or FAKECRV_NO_HANDLER / FAKECRV_PAST_EVENT. */
int fakecrv_deliver_event(struct ieee80211com *ic, uint32_t event_id, const uint8_t *bytes,
			  uint32_t len);
/* Scripted target: once a command of that message type is sent, the
 * target answers with msg (message bytes, big-endian fields), word-swapped
 * as it sends them, as event 0x901f. */
int fakecrv_target_reply(struct ieee80211com *ic, uint16_t type, const uint8_t *msg,
			 uint32_t len);

/* Hook slots called as the driver does (-1 when no hooks). */
int fakecrv_call_tx_classify(struct ieee80211vap *vap, uint8_t *frame, uint32_t len,
			     uint8_t *tid);
int fakecrv_call_get_poll_flag(struct ieee80211com *ic);
int fakecrv_call_is_ap_valid(struct ieee80211vap *vap, const uint8_t mac[6]);
int fakecrv_call_should_add_ssid(struct ieee80211vap *vap, const uint8_t receiver[6]);

void *fakecrv_ic_poll_data(struct ieee80211com *ic);
uint32_t fakecrv_ic_flags(struct ieee80211com *ic);
void fakecrv_ic_set_debug(struct ieee80211com *ic, uint8_t debug);
uint8_t fakecrv_ic_tid5_war(struct ieee80211com *ic, int variant);

/* ---- two radios on one air (air.c) ------------------------------------------
 * One access-point VAP and one station VAP: management frames go from one
 * side's hooks to the other's; host containers sent to the target of one
 * radio reach the other radio's host at fakecrv_air_pump(), reported with
 * the measurement bytes set here. Every host-target command is logged. */
struct fakecrv_air_rec {
	struct ieee80211com *ic;
	uint16_t type;
	uint32_t at;			/* jiffies when sent */
	uint32_t len;
	uint8_t bytes[96];		/* message bytes, high byte first */
};

struct fakecrv_assoc {
	int ssid_added;			/* hook slot 5 of the station */
	int req_element, resp_element;	/* element bytes added */
	int ap_result;			/* association request, phase 2 */
	int sta_result;			/* association response, phase 2 */
	int ap_deferred, sta_deferred;	/* connection hook results */
	uint8_t ssid_ie[35];		/* the SSID element the access point handed over */
};

int fakecrv_air_link(struct ieee80211vap *ap, struct ieee80211vap *sta, const char *ssid);
void fakecrv_air_set_meas(const uint8_t meas[7]);
void fakecrv_air_set_rssi(uint8_t chain0, uint8_t chain1);
void fakecrv_air_drop_containers(int drop);
uint32_t fakecrv_air_pump(void);
uint32_t fakecrv_air_log_count(void);
const struct fakecrv_air_rec *fakecrv_air_log(uint32_t i);
void fakecrv_air_log_clear(void);
/* Beacon from ap heard by sta: element length; the driver's scan entry. */
int fakecrv_air_beacon(struct ieee80211vap *ap, struct ieee80211vap *sta, char *scan_hostname,
		       uint8_t *scan_ptp_mode);
/* Probe request from sta, with or without its element; 1 when answered. */
int fakecrv_air_probe(struct ieee80211vap *sta, struct ieee80211vap *ap, int with_element);
/* Association request, response and connection on both sides: 0
 * associated, 1 refused by the access point, 2 by the station. */
int fakecrv_air_associate(struct ieee80211vap *sta, struct ieee80211vap *ap,
			  struct fakecrv_assoc *out);
/* Marks the peer's node authorized and calls the authorize hook. */
int fakecrv_air_authorize(struct ieee80211vap *vap, const uint8_t peer[6]);
/* Deauthentication from one side to the other; the receiver's hook result
 * (0 accepted: both sides drop the peer). */
int fakecrv_air_deauth(struct ieee80211vap *from, struct ieee80211vap *to);
int fakecrv_air_deauth_rx(struct ieee80211vap *to, const uint8_t from[6], const uint8_t *body,
			  uint32_t len);
/* Station limit and reserved count of a device. */
void fakecrv_ic_set_limits(struct ieee80211com *ic, uint16_t sta_limit, uint16_t reserved);
/* The driver drops a peer (disconnection and node destruction hooks). */
void fakecrv_air_disconnect(struct ieee80211vap *vap, const uint8_t peer[6]);

#ifdef __cplusplus
}
#endif

#endif
