// Small portability helpers of the Linux layer: file tests, GPS chip GPIO
// control, recursive mutexes, sleep, bounded string copies, threads and the
// UTC date and time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <pthread.h>

// ---- files -----------------------------------------------------------------
int32_t FRM_FileLen(FILE *stream);
// 1 when the path is usable with the fopen mode (for a directory: a probe file
// inside it), 0 otherwise.
int FRM_TestPath(const char *path, int isDirectory, const char *mode);
int FRM_RemoveDirectory(const char *path);
int FRM_RemoveFile(const char *path);
int FRM_Rename(const char *oldPath, const char *newPath);

// 1 when path names a memory device (/dev/null, /dev/zero, ...) or a link
// to one: a device that takes everything and is never a line or a GPIO.
int FRM_IsMemoryDevice(const char *path);

// Refusals of a configured path said in the application log, once per slot
// until the path was used again: "ERROR: <what> <path> is <kind>, not
// <wanted>: <effect>\n" (a memory device named so: "a memory device").
// FRM_PathUsed forgets the slot's last refusal.
enum {
    FRM_SAID_GPIO1, FRM_SAID_GPIO2, FRM_SAID_CHIPLINE, FRM_SAID_HOSTPORT, FRM_SAID_TESTPATH,
    FRM_SAID_HOSTFILE,
    FRM_SAID_SLOTS
};
void FRM_PathRefused(int slot, const char *what, const char *path, const char *wanted, const char *effect);
void FRM_PathUsed(int slot);

// ---- GPIO control of the chip's reset and power lines ----------------------
#define FRM_GPIO_IOCTL_PULSE 0x20005503u   // method 2: no-data request 'U' 3
int16_t FRM_SetGPIO1(const char *device, int16_t level, int16_t method);
int16_t FRM_SetGPIO2(const char *device, int16_t level, int16_t method);

// ---- mutex, sleep ------------------------------------------------------------
typedef pthread_mutex_t FRM_MUTEX;
int FRM_MutexInit(FRM_MUTEX *mutex);       // recursive
int FRM_MutexLock(FRM_MUTEX *mutex);
int FRM_MutexTrylock(FRM_MUTEX *mutex);    // 0 taken, else the error (EBUSY)
int FRM_MutexUnlock(FRM_MUTEX *mutex);
int FRM_MutexDestroy(FRM_MUTEX *mutex);
int FRM_Sleep(uint32_t ms);

// ---- bounded copies (strncpy semantics) -------------------------------------
size_t FMR_chartoTCHAR(char *dst, const char *src, size_t n);
size_t FMR_TCHARtochar(char *dst, const char *src, size_t n);

// ---- threads ------------------------------------------------------------------
typedef void *(*FRM_THREAD_ROUTINE)(void *);
int FRM_CreateThread(pthread_t *outThread, uint32_t stackSize, int32_t unused,
                     FRM_THREAD_ROUTINE routine, void *arg);
int FRM_WaitThread(pthread_t thread, uint32_t timeoutMs);
int FRM_KillThread(pthread_t thread);
// Sets the nice value of the calling thread (not the whole process); the
// system result (0 or -1 with errno).
int FRM_SetThreadNice(int nice);

// ---- time ---------------------------------------------------------------------
typedef struct FRM_SYSTEM_TIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} FRM_SYSTEM_TIME;

int FRM_GetSystemTime(FRM_SYSTEM_TIME *out);
