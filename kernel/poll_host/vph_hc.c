/*
 * vorn_poll_host: host containers carried between peers inside the target
 * messages (kind, 16-bit payload length, payload; integers big-endian).
 */
#include <linux/types.h>
#include <linux/string.h>
#include <crv/crv_host.h>
#include "vph_rec.h"

/* Turns a host_container into wire bytes and back. The writer reserves a three-byte header at the
   cursor, lets put_be append the fields of the kind, then fills in the payload length and moves
   the cursor past the packet. The parser checks that length against the received bytes before it
   reads a field, and copies variable data into a buffer it allocates, which the caller frees after
   a successful parse. */
static void put_be(u8 **p, u32 v, int width)
{
	vph_put_be(*p, v, width);
	*p += width;
}

u32 vorn_poll_host_setup_packet(const struct host_container *hc, u8 **cursor)
{
	u8 *start = *cursor, *p = start + 3;
	u32 n, plen;

	start[0] = hc->kind;
	start[1] = 0;
	start[2] = 0;
	switch (hc->kind) {
	case HC_PROBE:
		put_be(&p, hc->b0, 1);
		put_be(&p, hc->b1, 1);
		put_be(&p, hc->b2, 1);
		break;
	case HC_EVM_HISTORY:
		put_be(&p, hc->b0, 1);
		n = (u32)hc->b0 * HC_EVM_HISTORY_BYTES;
		if (n && hc->data)
			memcpy(p, hc->data, n);
		else if (n)
			memset(p, 0, n);
		p += n;
		break;
	case HC_HOST_DIAG:
	case HC_TARGET_DIAG:
		put_be(&p, hc->b0, 1);
		put_be(&p, hc->value, 4);
		break;
	case HC_SUMMARY_REQ:
		put_be(&p, hc->b0, 1);
		put_be(&p, hc->b1, 1);
		break;
	case HC_SUMMARY:
		n = hc->data_length;
		if (n > VPH_SUMMARY_BYTES)
			n = VPH_SUMMARY_BYTES;
		put_be(&p, hc->b0, 1);
		put_be(&p, hc->b1, 1);
		put_be(&p, n, 2);
		if (n && hc->data)
			memcpy(p, hc->data, n);
		else if (n)
			memset(p, 0, n);
		p += n;
		break;
	default:
		break;
	}
	plen = (u32)(p - start) - 3;
	/* The length is known only once the payload is written, so bytes 1 and 2, zeroed above, are
	   filled last; HC_PROBE gives 3 here and a return value of 6. */
	vph_put_be(start + 1, plen, 2);
	*cursor = p;
	return 3 + plen;
}

int vorn_poll_host_parse_packet(const u8 *bytes, u32 length, struct host_container *hc)
{
	const u8 *p = bytes + 3;
	u32 plen, n;

	memset(hc, 0, sizeof(*hc));
	if (length < 3)
		return -1;
	hc->kind = bytes[0];
	plen = vph_get_be(bytes + 1, 2);
	hc->length = (u16)plen;
	if (hc->kind < HC_PROBE || hc->kind > HC_HISTORY_REQ)
		return -1;
	if (plen > length - 3)
		return -1;
	switch (hc->kind) {
	case HC_PROBE:
		if (plen < 3)
			return -1;
		hc->b0 = p[0];
		hc->b1 = p[1];
		hc->b2 = p[2];
		break;
	case HC_EVM_HISTORY:
		if (plen < 1)
			return -1;
		hc->b0 = p[0];
		n = (u32)hc->b0 * HC_EVM_HISTORY_BYTES;
		/* The count byte must account for the payload exactly, so the copy below stays inside it.
		   A count of 0 needs plen 1 and still gets a one-byte buffer. */
		if (plen != 1 + n)
			return -1;
		hc->data = amalloc_private(0, n ? n : 1, 0);
		if (!hc->data)
			return -1;
		memcpy(hc->data, p + 1, n);
		break;
	case HC_HOST_DIAG:
	case HC_TARGET_DIAG:
		if (plen < 5)
			return -1;
		hc->b0 = p[0];
		hc->value = vph_get_be(p + 1, 4);
		break;
	case HC_SUMMARY_REQ:
		if (plen < 2)
			return -1;
		hc->b0 = p[0];
		hc->b1 = p[1];
		break;
	case HC_SUMMARY:
		if (plen < 4)
			return -1;
		hc->b0 = p[0];
		hc->b1 = p[1];
		n = vph_get_be(p + 2, 2);
		if (n > VPH_SUMMARY_BYTES || plen != 4 + n)
			return -1;
		hc->data_length = (u16)n;
		hc->data = amalloc_private(0, n ? n : 1, 0);
		if (!hc->data)
			return -1;
		memcpy(hc->data, p + 4, n);
		break;
	default:
		break;		/* HC_HISTORY_REQ: no payload */
	}
	return 0;
}
