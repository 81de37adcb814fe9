// Fuzz target of the ini reader: any bytes either load or are refused,
// without fault; a dictionary that loads, written and loaded again, holds
// the same entries (values, comment blocks as the writer puts them), and
// a text written from a dictionary read back is written again unchanged.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/types.h>

#include "ini_dict.h"

// The reader's log and trace lines go nowhere here.
void KSF_LogMsg(const char*) {}
void KSF_LogMsgF(const char*, ...) {}
void KRN_TraceF(const char*, ...) {}

namespace {

// The bytes the next ini_load reads.
const char* g_data;
size_t g_size;

struct Source {
    const char* data;
    size_t size;
    size_t pos;
};

ssize_t source_read(void* cookie, char* buf, size_t size)
{
    Source* s = static_cast<Source*>(cookie);
    size_t n = s->size - s->pos < size ? s->size - s->pos : size;
    memcpy(buf, s->data + s->pos, n);
    s->pos += n;
    return ssize_t(n);
}

int source_close(void* cookie)
{
    delete static_cast<Source*>(cookie);
    return 0;
}

FILE* open_memory(const char*)
{
    cookie_io_functions_t io = {source_read, nullptr, nullptr, source_close};
    return fopencookie(new Source{g_data, g_size, 0}, "r", io);
}

INI_DICTIONARY* load(const char* data, size_t size)
{
    g_data = data;
    g_size = size;
    return ini_load("fuzz.ini");
}

std::string write(const INI_DICTIONARY* d)
{
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    if (f == nullptr) abort();
    ini_write(d, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

void fail(const char* what, const char* name)
{
    fprintf(stderr, "round trip: %s: %s\n", what, name != nullptr ? name : "");
    abort();
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A comment block as it reads back once written: escaped line breaks
// become lines, trailing white space and blank lines are gone.
std::string written_comment(const char* c)
{
    std::string out, line;
    size_t n = strnlen(c, size_t(INI_MAX_TEXT));
    auto end_line = [&]() {
        while (!line.empty() && is_blank(line.back())) line.pop_back();
        size_t b = 0;
        while (b < line.size() && is_blank(line[b])) b++;
        if (b < line.size()) {
            if (!out.empty()) out += '\n';
            out += line;
        }
        line.clear();
    };
    for (size_t j = 0; j < n; j++) {
        if (c[j] == '\\' && j + 2 < n && c[j + 1] == 'n' && c[j + 2] == ';') {
            end_line();
            line = ";";
            j += 2;
        } else if (c[j] == '\n') {
            end_line();
        } else {
            line += c[j];
        }
    }
    end_line();
    return out;
}

bool is_section(const INI_DICTIONARY* d, const char* name, size_t len)
{
    for (int i = 0; i < d->capacity; i++) {
        const char* k = d->keys[i];
        if (k != nullptr && strchr(k, ':') == nullptr && strlen(k) == len && strncasecmp(k, name, len) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_ini_open = open_memory;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    INI_DICTIONARY* d1 = load(reinterpret_cast<const char*>(data), size);
    if (d1 == nullptr) return 0;
    std::string text = write(d1);
    INI_DICTIONARY* d2 = load(text.data(), text.size());
    if (d2 == nullptr) fail("written text does not load", ini_load_error());

    // Every section, and every key of a section, reads back the same.
    int sections = 0, keys = 0;
    for (int i = 0; i < d1->capacity; i++) {
        const char* k = d1->keys[i];
        if (k == nullptr) continue;
        const char* colon = strchr(k, ':');
        if (colon == nullptr) {
            sections++;
            if (ini_find_entry(d2, k) != 1 || dictionary_get(d2, k, "") != nullptr) fail("section lost", k);
            continue;
        }
        if (!is_section(d1, k, size_t(colon - k))) continue;  // never written
        keys++;
        const char* v = dictionary_get(d2, k, nullptr);
        if (v == nullptr) fail("key lost", k);
        if (strcmp(v, d1->values[i] != nullptr ? d1->values[i] : "") != 0) fail("value changed", k);
        const char* c1 = d1->comments[i] != nullptr ? d1->comments[i] : "";
        const char* c2 = dictionary_get_comment(d2, k, nullptr);
        if (c2 == nullptr || written_comment(c1) != c2) fail("comment changed", k);
    }
    if (d2->count != sections + keys) fail("entries added", nullptr);
    // Written from what it read back, the text is stable (the first write
    // may still hold escaped line breaks and blanks ending comment lines).
    std::string text2 = write(d2);
    INI_DICTIONARY* d3 = load(text2.data(), text2.size());
    if (d3 == nullptr || write(d3) != text2) fail("third write differs", nullptr);
    ini_free(d1);
    ini_free(d2);
    ini_free(d3);
    return 0;
}
