/* Basic kernel types for modules built against the user-space stand-in. */
#ifndef _LINUX_TYPES_H
#define _LINUX_TYPES_H

/* No C library header: the fixed-width and size types come from the
 * compiler's own type macros (the same types the C library uses, so both
 * may meet in one file of the stand-in). */
typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;
typedef __INT8_TYPE__ int8_t;
typedef __UINT8_TYPE__ uint8_t;
typedef __INT16_TYPE__ int16_t;
typedef __UINT16_TYPE__ uint16_t;
typedef __INT32_TYPE__ int32_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __INT64_TYPE__ int64_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __UINTPTR_TYPE__ uintptr_t;

#ifndef __cplusplus
#ifndef bool
#define bool	_Bool
#define true	1
#define false	0
#endif
#endif

#ifndef NULL
#define NULL ((void *)0)
#endif

typedef int8_t s8;
typedef uint8_t u8;
typedef int16_t s16;
typedef uint16_t u16;
typedef int32_t s32;
typedef uint32_t u32;
typedef int64_t s64;
typedef uint64_t u64;

typedef int8_t __s8;
typedef uint8_t __u8;
typedef int16_t __s16;
typedef uint16_t __u16;
typedef int32_t __s32;
typedef uint32_t __u32;
typedef int64_t __s64;
typedef uint64_t __u64;
typedef uint16_t __be16;
typedef uint16_t __le16;
typedef uint32_t __be32;
typedef uint32_t __le32;

/* Same widths as the C library's, so both may meet in one file. */
typedef ptrdiff_t ssize_t;
typedef long off_t;
typedef int64_t loff_t;
typedef unsigned int mode_t;
typedef unsigned short umode_t;
typedef u32 dev_t;
typedef unsigned int gfp_t;

#ifndef __user
#define __user
#endif
#ifndef __iomem
#define __iomem
#endif
#ifndef __force
#define __force
#endif

struct list_head {
	struct list_head *next, *prev;
};

#endif
