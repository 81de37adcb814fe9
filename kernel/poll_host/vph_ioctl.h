/*
 * vorn_poll_host character device "/dev/vph_%s": ioctl numbers and the
 * records they carry. Shared by the module and its user-space clients:
 * fixed-width types, native byte order, natural alignment; the offsets
 * noted beside the fields are part of the interface.
 */
#ifndef VPH_IOCTL_H
#define VPH_IOCTL_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
#endif

/* Has to match VPH_MAJOR in vph_int.h, from which the module builds its device numbers. */
#define VPH_CHAR_MAJOR		190
/* Minors 0 to 3 belong to the radios named wifi0 to wifi3, in that order. */
#define VPH_CHAR_MINORS		4

/* Command numbers in the device's encoding: direction in the top three
 * bits (read 2, write 4), 13-bit size, type byte, number byte. */
#define VPH_IOC_READ		2u
#define VPH_IOC_WRITE		4u
/* For GET_INFO, read (2) gives 0x40000000, size 144 gives 0x00900000, 'U' gives 0x5500 and the
   number gives 1, together 0x40905501. Read and write combined are 6, which gives 0xC0000000; the
   unsigned casts keep that shift out of the sign bit. */
#define VPH_IOC(dir, size, nr) \
	(((unsigned)(dir) << 29) | ((unsigned)(size) << 16) | ((unsigned)'U' << 8) | (unsigned)(nr))

#define KU_COMM_GET_INFO		0x40905501u
/* The encoded size is 1 because the list has no fixed length: it covers only the count byte. The
   real buffer size follows from VPH_STA_LIST_BYTES. */
#define KU_COMM_GET_STALIST		0xC0015502u
#define KU_COMM_GET_STAINFO		0xC6945503u
#define KU_COMM_GET_STA_SPEC_DATA	0xC2145504u
/* Has the same direction bits and record size as the GET command; only the number byte differs. */
#define KU_COMM_SET_STA_SPEC_DATA	0xC2145505u

/* Link kinds of vph_status.link_kind */
#define VPH_LINK_PTP_AP		1
#define VPH_LINK_PTP_STA	2
#define VPH_LINK_PTMP_AP	3
#define VPH_LINK_PTMP_STA	4

/* vph_status.ptmp_flags */
#define VPH_PTMP_FIXED_FRAME	0x01
#define VPH_PTMP_CFG12		0x02
#define VPH_PTMP_DAPROT		0x04
#define VPH_PTMP_FF_FLAG	0x08
#define VPH_PTMP_CAP_REP	0x10

struct vph_status {			/* 144 bytes */
	uint8_t link_kind;		/* 0 */
	uint8_t ptmp_flags;		/* 1 */
	uint8_t noack;			/* 2 */
	uint8_t chan_bw_mhz;		/* 3 */
	uint8_t ht_width;		/* 4 */
	/* Brings the next field from offset 5 to 8, the 4-byte alignment it needs. Writing the padding
	   out keeps the gap visible as part of the interface. */
	uint8_t pad0[3];
	uint32_t centre_freq_mhz;	/* 8 */
	uint32_t chan_freq_mhz;		/* 12 */
	uint8_t peer_count;		/* 16 */
	uint8_t active_count;		/* 17 */
	uint8_t peer_flag;		/* 18 */
	uint8_t pad1;
	uint32_t dl_capacity_kbps;	/* 20 */
	uint32_t ul_capacity_kbps;	/* 24 */
	uint16_t ap_report_w[5];	/* 28 */
	/* Five 16-bit values from offset 28 end at 38; two more bytes reach 40 for the next 32-bit
	   field. */
	uint8_t pad2[2];
	uint32_t rtt;			/* 40 */
	uint32_t ap_report_d[7];	/* 44 */
	uint16_t rx_per;		/* 72 */
	uint16_t rx_use;		/* 74 */
	uint32_t ap_report_rx;		/* 76 */
	uint16_t tx_per;		/* 80 */
	uint16_t tx_use;		/* 82 */
	uint32_t ap_report_tx;		/* 84 */
	uint8_t link_byte;		/* 88 */
	uint8_t pad3;
	uint16_t link_word;		/* 90 */
	uint32_t ap_report_e[4];	/* 92 */
	uint8_t ap_report_b[3];		/* 108 */
	uint8_t pad4;
	uint8_t ap_report_c[4];		/* 112 */
	uint16_t ap_report_h[6];	/* 116 */
	uint8_t ap_report_f[4];		/* 128 */
	uint16_t ap_report_g[4];	/* 132 */
	uint8_t ff_dl_alloc;		/* 140 */
	uint8_t pad5;
	uint16_t ff_frame_dur;		/* 142 */
};

/* vph_sta_list: byte 0 the count (on input the capacity), then count
 * station addresses of 6 bytes back to back. */
#define VPH_STA_LIST_SLOT	6
/* Three stations take 1 + 6 * 3 = 19 bytes. The addresses start at offsets 1, 7 and 13, so they
   have no alignment beyond a byte. */
#define VPH_STA_LIST_BYTES(n)	(1 + VPH_STA_LIST_SLOT * (n))

#define VPH_EVM_BYTES		768

/* 12 bytes of head and 768 of history make 780, a multiple of 4, so the block embeds in
   vph_sta_info without tail padding. */
struct vph_link_block {			/* 780 bytes */
	uint8_t rssi0;			/* 0 */
	uint8_t rssi1;			/* 1 */
	uint8_t pad0[2];
	uint32_t rate;			/* 4 */
	uint16_t per;			/* 8 */
	uint16_t use;			/* 10 */
	uint8_t evm[VPH_EVM_BYTES];	/* 12: 3 histories x 4 rings x 64 */
};

struct vph_sta_info {			/* 1684 bytes */
	uint8_t mac[6];			/* 0 */
	/* The odd length makes the next byte field start at 39. */
	char hostname[33];		/* 6 */
	uint8_t peer_opt_a;		/* 39 */
	uint8_t peer_opt_b;		/* 40 */
	uint8_t pad0[3];
	uint32_t peer_caps;		/* 44 */
	uint32_t peer_word;		/* 48 */
	uint8_t sta_flag_a;		/* 52 */
	uint8_t pad1[3];
	uint32_t dl_capacity_kbps;	/* 56 */
	uint32_t ul_capacity_kbps;	/* 60 */
	uint32_t rtt;			/* 64 */
	uint8_t sta_flag_b;		/* 68 */
	uint8_t dpri;			/* 69 */
	uint8_t apri;			/* 70 */
	uint8_t pad2;
	uint32_t sta_word_a;		/* 72 */
	uint32_t sta_word_b;		/* 76 */
	uint32_t sta_word_c;		/* 80 */
	uint8_t sta_byte_a;		/* 84 */
	uint8_t sta_byte_b;		/* 85 */
	uint8_t active;			/* 86 */
	uint8_t pad3;
	uint16_t sta_half_a;		/* 88 */
	uint16_t sta_half_b;		/* 90 */
	uint8_t sta_byte_c;		/* 92 */
	uint8_t pad4;
	uint16_t sta_half_c;		/* 94 */
	uint16_t sta_half_d;		/* 96 */
	uint8_t sta_byte_d;		/* 98 */
	uint8_t sta_bytes_a[5];		/* 99 */
	uint8_t sta_bytes_b[5];		/* 104 */
	uint8_t pad5[3];
	uint32_t last_report_ms;	/* 112 */
	uint32_t last_poll_ms;		/* 116 */
	uint32_t now_ms;		/* 120 */
	/* Two blocks of the same layout follow each other: 124 + 780 = 904, and 904 + 780 = 1684, the
	   size of the record. */
	struct vph_link_block local;	/* 124 */
	struct vph_link_block remote;	/* 904 */
};

#define VPH_SPEC_DATA_MAX	512

struct vph_spectral_summary {		/* 532 bytes */
	uint8_t mac[6];			/* 0 */
	uint8_t width_class;		/* 6: 10, 20, 29/30, 40, 50, 59/60, 80 */
	uint8_t pad0;
	uint16_t length;		/* 8 */
	uint8_t data[VPH_SPEC_DATA_MAX];	/* 10 */
	/* The data ends at offset 522; two bytes bring the 32-bit age to 524. */
	uint8_t pad1[2];
	uint32_t age_ms;		/* 524 */
	uint8_t seq;			/* 528 */
	uint8_t pad2[3];
};

#ifdef __cplusplus
/* C++ and C11 spell the compile-time check differently, and user-space clients may include this
   header from either. */
#define VPH_IOCTL_ASSERT(c, m) static_assert(c, m)
#else
#define VPH_IOCTL_ASSERT(c, m) _Static_assert(c, m)
#endif
/* These checks cover total sizes only. Swapping two fields of equal width would still compile,
   although it changes the offsets clients rely on. */
VPH_IOCTL_ASSERT(sizeof(struct vph_status) == 144, "vph_status size");
VPH_IOCTL_ASSERT(sizeof(struct vph_link_block) == 780, "link block size");
VPH_IOCTL_ASSERT(sizeof(struct vph_sta_info) == 1684, "vph_sta_info size");
VPH_IOCTL_ASSERT(sizeof(struct vph_spectral_summary) == 532, "vph_spectral_summary size");
/* Ties each literal command number to the encoding. The sizes are written as numbers, so a record
   that changes size needs its size check, this check and the command literal changed together. */
VPH_IOCTL_ASSERT(VPH_IOC(VPH_IOC_READ, 144, 1) == KU_COMM_GET_INFO, "GET_INFO");
VPH_IOCTL_ASSERT(VPH_IOC(VPH_IOC_READ | VPH_IOC_WRITE, 1, 2) == KU_COMM_GET_STALIST, "GET_STALIST");
VPH_IOCTL_ASSERT(VPH_IOC(VPH_IOC_READ | VPH_IOC_WRITE, 1684, 3) == KU_COMM_GET_STAINFO, "GET_STAINFO");
VPH_IOCTL_ASSERT(VPH_IOC(VPH_IOC_READ | VPH_IOC_WRITE, 532, 4) == KU_COMM_GET_STA_SPEC_DATA,
		 "GET_STA_SPEC_DATA");
VPH_IOCTL_ASSERT(VPH_IOC(VPH_IOC_READ | VPH_IOC_WRITE, 532, 5) == KU_COMM_SET_STA_SPEC_DATA,
		 "SET_STA_SPEC_DATA");
#undef VPH_IOCTL_ASSERT

#endif
