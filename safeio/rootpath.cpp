/*
 * Keeps one prefix for the whole process, read from the environment at first use unless set
 * before, and joins fixed paths to it.
 */
#include "rootpath.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static char vorn_root[VORN_ROOT_MAX + 1];
static int vorn_root_ready;
static int vorn_root_bad;   // a root that did not fit: no path at all

int vorn_root_set(const char* root) {
    vorn_root[0] = '\0';
    vorn_root_bad = root && strlen(root) > VORN_ROOT_MAX;
    if (root && !vorn_root_bad)
        strcpy(vorn_root, root);
    // Set for a refused root too, so the refusal stands until the next vorn_root_set.
    vorn_root_ready = 1;
    return vorn_root_bad ? -1 : 0;
}

int vorn_root_init(void) {
    if (!vorn_root_ready)
        vorn_root_set(getenv("VORN_ROOT"));
    return vorn_root_bad ? -1 : 0;
}

const char* vorn_root_path(const char* fixed, char* buf, size_t size) {
    if (vorn_root_init() != 0)
        return nullptr;
    int n = snprintf(buf, size, "%s%s", vorn_root, fixed);
    // n leaves out the terminator: with size 8, a 8-character path is already cut.
    if (n < 0 || (size_t)n >= size)
        return nullptr;
    return buf;
}
