// Root prefix for the daemon's fixed paths.
#include "svc_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
int s_pathInit = 0;
char s_root[1024];
}  // namespace

void KSF_PathInit(void)
{
    if (s_pathInit) return;
    s_pathInit = 1;
    const char* r = getenv("VORN_ROOT");
    if (r != nullptr && r[0] != '\0' && strlen(r) < sizeof s_root) {
        snprintf(s_root, sizeof s_root, "%s", r);
        // "/" and a trailing slash add nothing in front of an absolute path.
        size_t n = strlen(s_root);
        while (n > 0 && s_root[n - 1] == '/') s_root[--n] = '\0';
    }
}

const char* KSF_PathFixed(const char* fixed, char* out, size_t size)
{
    KSF_PathInit();
    if (out == nullptr || size == 0) return "";
    int n = snprintf(out, size, "%s%s", fixed[0] == '/' ? s_root : "", fixed);
    if (n < 0 || size_t(n) >= size) out[0] = '\0';
    return out;
}
