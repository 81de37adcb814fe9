// Transport of the polling-device client: open, ioctl and close of the
// device path (system calls on the device; a stand-in in tests).
#pragma once

struct scand_dev_ops {
    int (*open)(const char* path);
    int (*ioctl)(int fd, unsigned long cmd, void* arg);
    int (*close)(int fd);
};
