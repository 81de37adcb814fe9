// Recording double of the database restore: keeps copies of the records.
// A test that lists this file among its sources gets it ahead of the real
// entries (the start-up ordering's tests see what it hands over).
#include "nav_core_calls.h"
#include "sdb_restore.h"

int16_t SDB_PutEphe(const uint16_t* record) {
    nav_core_call("SDB_PutEphe");
    g_navPutEphe.emplace_back(record, record + SDB_EPHE_RECORD_WORDS);
    return 0;
}

void SDB_PutAlm(uint16_t prn, const uint16_t* record) {
    nav_core_call("SDB_PutAlm", (uint32_t)prn);
    std::vector<uint16_t> r{prn};
    r.insert(r.end(), record, record + SDB_ALM_RECORD_WORDS);
    g_navPutAlm.push_back(r);
}
