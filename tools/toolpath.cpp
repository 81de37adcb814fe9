#include "toolpath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char tools_root[512];
static int tools_root_ready;

void tools_root_set(const char* root) {
    tools_root[0] = '\0';
    if (root && strlen(root) < sizeof tools_root)
        strcpy(tools_root, root);
    tools_root_ready = 1;
}

void tools_root_init(void) {
    if (!tools_root_ready)
        tools_root_set(getenv("VORN_ROOT"));
}

const char* tools_path(const char* fixed, char* buf, size_t size) {
    tools_root_init();
    int n = snprintf(buf, size, "%s%s", tools_root, fixed);
    if (n < 0 || (size_t)n >= size)
        return nullptr;
    return buf;
}
