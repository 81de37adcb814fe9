// What the flash file system needs from the engine runtime: its lock, the
// configuration keys of the host files, the "FlashFlush" thread and traces.
#pragma once
#include <cstddef>
#include <cstdint>

// Copies the configuration value of key into dst (size bytes with its NUL).
// Returns its length, or -1 when the key is absent or the value too long.
int fshsys_cfg_string(const char* key, char* dst, size_t size);

void fshsys_lock_init();
// Takes the file system lock shared or exclusively. With nowait a busy lock
// gives -52; otherwise waits. 0 when taken.
int fshsys_lock(int shared, int nowait);
void fshsys_unlock();
// Takes the lock exclusively for the stop: a task waits for it, code outside
// the kernel takes it when it is free. 1 when taken (to be released).
int fshsys_lock_stop();

// Creates the "FlashFlush" thread; 0 or -1.
int fshsys_flush_thread_create();
// Hands a flush to the thread and waits for it to end.
void fshsys_flush_thread_run();
// Asks the thread for its last flush and waits until it has stopped.
void fshsys_flush_thread_stop();

void fshsys_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line for the application log (which also traces it).
void fshsys_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void fshsys_trace_errno(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Test seam for the configuration store until it is linked in: when set, it
// answers fshsys_cfg_string.
extern int (*fshsys_cfgHook)(const char* key, char* dst, size_t size);

// Test seam: when set, "FlashFlush" calls it at the start of every pass
// (a test build slows the thread with it).
extern void (*fshsys_flushPassHook)(void);
// Test seam: when set, "FlashFlush" calls it at the end of every pass, after
// the waiting task was signalled and before the thread looks for a stop.
extern void (*fshsys_flushPassEndHook)(void);
