/*
 * Puts a root prefix, kept in static state, before fixed paths. A tools_root_set call made first
 * wins over VORN_ROOT, because it marks the root as ready.
 */
#include "toolpath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char tools_root[TOOLS_ROOT_MAX + 1];
static int tools_root_ready;
static int tools_root_bad;   // a root that did not fit: no path at all

int tools_root_set(const char* root) {
    tools_root[0] = '\0';
    tools_root_bad = root && strlen(root) > TOOLS_ROOT_MAX;
    if (root && !tools_root_bad)
        strcpy(tools_root, root);
    tools_root_ready = 1;
    return tools_root_bad ? -1 : 0;
}

int tools_root_init(void) {
    if (!tools_root_ready)
        tools_root_set(getenv("VORN_ROOT"));
    return tools_root_bad ? -1 : 0;
}

const char* tools_path(const char* fixed, char* buf, size_t size) {
    if (tools_root_init() != 0)
        return nullptr;
    int n = snprintf(buf, size, "%s%s", tools_root, fixed);
    // A result equal to size is refused too: the ending zero did not fit.
    if (n < 0 || (size_t)n >= size)
        return nullptr;
    return buf;
}
