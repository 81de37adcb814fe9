/* What the device's SNMP agent offers a plug-in, and the object a plug-in
 * exports as `module`. */
#ifndef ABZ_AGENT_H
#define ABZ_AGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* BER tags of the value types. */
#define ABZ_INTEGER	0x02
#define ABZ_OCTET_STRING 0x04
#define ABZ_OBJECT_ID	0x06
#define ABZ_COUNTER32	0x41
#define ABZ_GAUGE32	0x42
#define ABZ_TIMETICKS	0x43
#define ABZ_COUNTER64	0x46

#define ABZ_OID_MAX	128

/* Sub-identifier count, then the sub-identifiers with the first two arcs
 * merged (1.2 is stored as 42). */
struct abz_oid {
	uint32_t count;
	uint32_t id[ABZ_OID_MAX];
};

struct odb_value {
	uint8_t type;
	union {
		int32_t integer;		/* INTEGER */
		uint32_t unsigned32;		/* Counter32, Gauge32, TimeTicks */
		struct {
			uint32_t len;
			const uint8_t *data;
		} octets;			/* OCTET STRING */
		const struct abz_oid *oid;	/* OBJECT IDENTIFIER */
		struct {
			uint32_t high;
			uint32_t low;
		} counter64;			/* Counter64 */
	} data;
};

/* The plug-in's exported object: twelve words on the device. */
struct abz_plugin_module {
	const char *name;
	const char *descr;
	const struct abz_oid *oid;
	const struct abz_oid *oid2;
	void *reserved0;
	void *reserved1;
	int (*load)(void *ctx);
	void *reserved2[5];
};

int odb_add(void *ctx, const struct abz_oid *oid, const struct odb_value *value);
void abz_set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int ifcache_get_ifindex(const char *name);
void log_printf_stub(const char *source, int line, const char *function, int level,
		     const char *fmt, ...) __attribute__((format(printf, 5, 6)));

#ifdef __cplusplus
}
#endif

#endif
