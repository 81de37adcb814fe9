// Self-prediction task "ESP" and its worker thread: seeds intake, start-up
// reads of the prediction headers and the seeds file, control commands,
// erasing, the choice of the next prediction and its storing.
#include "esp_task.h"

#include <cstring>
#include <pthread.h>

#include "aiding_entries.h"
#include "esp_calc.h"
#include "esp_orbit.h"
#include "krn_clock.h"
#include "krn_trace.h"
#include "qbp_bus.h"
#include "sapp.h"
#include "sdb_sf.h"

// Keeps satellite predictions up to date with a message task and a worker thread. At start-up the
// task reads the 32 prediction headers and then the seeds; after that each wake-up drains the port
// and runs erasing, scheduling and seed storing in that order. S.work is the task's wish (0
// release, 1 stop and keep, 2 compute) and S.thread the worker's answer (0 free, 1 computing, 2
// result waiting). The worker fills D.pred while it computes, and the task stores it afterwards.
// ESP_FL_REQUEST holds back these steps while a reply is due.
ESP_SUBS_DATA ESPSubsData;
ESP_SHARED ESPShared;
// When set, runs on the worker thread just before each computation, with S.thread already 1.
void (*ESP_computeHook)(void) = nullptr;

namespace {

// The whole record is cleared at each start, so no thread may still be using it then.
ESP_SUBS_DATA& D = ESPSubsData;
ESP_SHARED& S = ESPShared;

// End of the worker thread, for the bounded wait of the engine stop.
pthread_mutex_t g_endMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_endCond;
// The condition is set up once and outlives restarts, since clearing D does not touch it.
bool g_endCondReady;

bool traced(void) { return (Trace_LogLevel & (TRACE_ESP | 0x10000000u)) != 0; }

uint16_t P(void) { return ESP_points(); }
// Six leading message words come before the file image, which is why esp_buffer_words is six more
// than esp_file_words.
uint16_t* file_of_buffer(void) { return D.pred + 6; }
// prn runs from 1 to 32; for 3 the record starts at word 6 + 128 = 134. Words 0 and 1 hold the
// code, 2 and 3 the time, and the 30 seed words fill 4 to 63.
uint16_t* seed_record(int prn) { return D.seeds + 6 + ESP_SEED_RECORD_WORDS * (prn - 1); }
uint32_t seed_word(int prn, int k) { return qbp_get32(seed_record(prn), (size_t)(4 + 2 * k)); }
uint32_t bit(int prn) { return 1u << (prn - 1); }

// Seed time: toe and the seed's week, resolved against the current week from
// fixes (else the engine's reference week).
void seed_time(int prn, uint32_t* tow, uint16_t* week) {
    *tow = sdb_bits(seed_word(prn, 19), 14, 16) * 16u;
    *week = esp_full_week((uint16_t)sdb_bits(seed_word(prn, 2), 20, 10), D.curWeek);
}

void send(uint16_t* m) { QBP_SendQbpMsg(m); }

// Builds the seeds as a ready-to-send store message, so store_seeds can send the buffer as it
// stands. Item 33 stands for the seeds, 1 to 32 for a satellite's prediction.
void init_seeds(void) {
    memset(D.seeds, 0, sizeof D.seeds);
    QBP_InitQbpMsg(D.seeds, ESP_SEEDS_MSG_WORDS, QBPMSG_DATA_CFG, ESP_PORT);
    D.seeds[3] = 24;
    D.seeds[4] = 0x4001;
    D.seeds[5] = 33;
}

void init_file(uint16_t prn) {
    uint32_t words = esp_buffer_words(P());
    memset(D.pred, 0, words * 2);
    QBP_InitQbpMsg(D.pred, (uint16_t)words, QBPMSG_DATA_CFG, ESP_PORT);
    D.pred[3] = 24;
    D.pred[4] = 0x4001;
    // This word also says whose file the buffer holds: the scheduler compares it with its choice,
    // and 0 matches no satellite.
    D.pred[5] = prn;
}

void read_request(uint16_t file, uint16_t words) {
    QBP_InitQbpMsg(D.order, 8, QBPMSG_DATA_FILE_REQUEST, ESP_PORT);
    D.order[1] |= QBP_FLAG_FIRST_ONLY;
    D.order[3] = file;
    D.order[4] = 0x4000;
    D.order[6] = words;
    // Marks the one outstanding request; the reply handlers clear it.
    D.flags |= ESP_FL_REQUEST;
    send(D.order);
}

void activate_thread(void) {
    if (D.threadCreated) QPOSLIB_THREAD1_Activate(&D.thread);
}

// Takes over a file header, either read at start-up or just filled by the worker. The entry then
// mirrors what the file holds, and it counts as complete only once count reaches the configured
// number of points.
void update_prndata(int prn, const uint16_t* hdr) {
    ESP_PRN_ENTRY& e = D.prn[prn - 1];
    e.tow = qbp_get32(hdr, ESP_F_TOW);
    e.week = hdr[ESP_F_WEEK];
    e.count = hdr[ESP_F_COUNT];
    e.flags |= ESP_PF_SEED;
    if (e.count >= P()) e.flags |= ESP_PF_COMPLETE;
}

void process_seed_file(const uint16_t* m) {
    init_seeds();
    // 2048 words are 32 records of 64. A failed or short read leaves the zeroed seeds from
    // init_seeds.
    if ((m[4] & 7) == 0 && m[2] >= 3 + 2048) memcpy(D.seeds + 6, m + 6, 2048 * 2);
    for (int prn = 1; prn <= 32; ++prn) {
        ESP_PRN_ENTRY& e = D.prn[prn - 1];
        uint32_t tow;
        uint16_t week;
        seed_time(prn, &tow, &week);
        // Marks a seed as new when it is not older than the start of the stored prediction. An
        // entry with week 1024 or less, such as an empty one, is not marked here.
        if (esp_time_diff(tow, week, e.tow, e.week) >= 0 && e.week > 1024)
            e.flags |= ESP_PF_SEED | ESP_PF_NEW_SEED;
    }
}

// Start-up is a chain: a started or ready message asks for file 1001, each reply asks for the next
// file up to 1033, and the seeds file ends it. One request is open at a time.
void init_handler(const uint16_t* m) {
    if (m[0] == QBPMSG_INFO_STARTED || m[0] == QBPMSG_INFO_READY) {
        if (D.flags & ESP_FL_REQUEST) {
            if (m[0] == QBPMSG_INFO_STARTED) QPOS_AssertHandler(162, "ESP_init", 8);
            return;
        }
        read_request(1001, ESP_HEADER_WORDS);
        return;
    }
    // QBPMSG_DATA_ESP_RESPONSE
    D.flags &= (uint16_t)~ESP_FL_REQUEST;
    // A reply too short to name its file breaks the chain. With the request flag clear, the next
    // started or ready message begins again at 1001.
    if (m[2] < 2) return;
    uint16_t file = m[3];
    if (file >= 1001 && file <= 1032) {
        // A failed header read leaves the entry empty, and the chain goes on.
        if ((m[4] & 7) == 0 && m[2] >= 3 + ESP_HEADER_WORDS) update_prndata(file - 1000, m + 6);
        if (file < 1032) read_request((uint16_t)(file + 1), ESP_HEADER_WORDS);
        else read_request(1033, 2048);
    } else if (file == 1033) {
        process_seed_file(m);
        // Erasing, scheduling and storing wait for this flag, so they never work on a half-read
        // table.
        D.flags |= ESP_FL_INIT;
    }
}

void process_seed(const uint16_t* m) {
    // The length in m[2] counts the words from m[3] on, so 69 words reach m[71], the last of the
    // seed words that begin at m[12].
    if (m[2] < 9 + 2 * ESP_SEED_WORDS) return;
    uint16_t prn = m[3];
    if (prn < 1 || prn > 32 || m[4] != 0) return;
    // Each accepted code has a nonzero class in esp_get_sv_type.
    if (!(m[6] == 1 || m[6] == 2 || m[6] == 3 || m[6] == 9)) return;
    uint32_t w2 = qbp_get32(m, 12 + 4);
    // In the GPS broadcast word these are the health bits and the accuracy index; an unhealthy
    // satellite or index 15, which promises no accuracy, is no use as a seed.
    if (sdb_bits(w2, 8, 6) != 0 || sdb_bits(w2, 14, 4) == 15) return;
    // An equal seed word 7 counts as the seed already held, which avoids a needless store and
    // recomputation.
    if (qbp_get32(m, 12 + 14) == seed_word(prn, 7)) return;
    // The seeds buffer is itself the message being stored, so a seed arriving meanwhile is dropped
    // rather than changing it.
    if (D.flags & ESP_FL_SEEDS_STORING) return;
    uint16_t* r = seed_record(prn);
    memcpy(r + 4, m + 12, 2 * ESP_SEED_WORDS * 2);
    qbp_put32(r, 2, 0);
    // m[7] goes above the five bits that esp_get_sv_type reads: 9 and 1 give 41, which is still
    // class 2.
    r[0] = (uint16_t)(m[6] | (m[7] << 5));
    r[1] = 0;
    D.flags |= ESP_FL_SEEDS_CHANGED;
    D.prn[prn - 1].flags |= ESP_PF_SEED | ESP_PF_NEW_SEED;
}

void stop_computation(uint16_t prn) {
    // With work 0 a computation may still be ending and clear the PRN word.
    if (S.work.load() != 0 && D.pred[5] == prn) {
        // Zero makes the worker drop the result: it clears the buffer's satellite and count
        // instead of offering them for storing.
        S.work.store(0, std::memory_order_release);
        activate_thread();
    }
}

// Commands only set flags, masks or the wish in S.work; the erasing itself happens later in
// erase_handler, step by step.
void command(const uint16_t* m) {
    if (m[2] < 3) return;
    uint32_t value = qbp_get32(m, 4);
    switch (m[3]) {
        case 0:
            D.flags |= ESP_FL_OFF;
            // A wish of 1 keeps the points computed so far: the worker answers 2 and the scheduler
            // stores the partial file. Command 4 does the same, but new seeds are still accepted
            // while paused.
            if (S.work.load() != 0) S.work.store(1, std::memory_order_release);
            break;
        case 1: D.flags &= (uint16_t)~ESP_FL_OFF; break;
        case 2: D.fileErase = 0xFFFFFFFFu; break;
        case 3: D.seedErase = 0xFFFFFFFFu; break;
        case 4:
            D.flags |= ESP_FL_PAUSED;
            if (S.work.load() != 0) S.work.store(1, std::memory_order_release);
            break;
        case 5: D.flags &= (uint16_t)~ESP_FL_PAUSED; break;
        case 6: D.seedErase |= value; break;
        // Without a current week, seeds resolve against the engine's reference week, and the
        // scheduler finds no prediction outdated.
        case 7:
            D.curTow = 0;
            D.curWeek = 0;
            break;
        case 8: D.eraseAll = -1; break;
        default: break;
    }
}

// Does at most one erase that needs a message per call, since each sends an order. Seeds go first,
// then single predictions, and the full wipe waits until both masks are empty.
void erase_handler(void) {
    if (D.flags & ESP_FL_REQUEST) return;
    for (int prn = 32; prn >= 1; --prn) {
        if (!(D.seedErase & bit(prn))) continue;
        D.seedErase &= ~bit(prn);
        // Erasing a seed covers the prediction too, so a pending file erase for the same satellite
        // is dropped.
        D.fileErase &= ~bit(prn);
        ESP_PRN_ENTRY& e = D.prn[prn - 1];
        if (!(e.flags & ESP_PF_SEED)) continue;
        memset(&e, 0, sizeof e);
        memset(seed_record(prn), 0, ESP_SEED_RECORD_WORDS * 2);
        D.flags |= ESP_FL_SEEDS_CHANGED;
        stop_computation((uint16_t)prn);
        QBP_InitQbpMsg(D.order, 8, QBPMSG_DATA_CFG, ESP_PORT);
        D.order[3] = 24;
        D.order[4] = 0x4002;
        D.order[5] = (uint16_t)prn;
        D.flags |= ESP_FL_REQUEST;
        send(D.order);
        return;
    }
    for (int prn = 32; prn >= 1; --prn) {
        if (!(D.fileErase & bit(prn))) continue;
        D.fileErase &= ~bit(prn);
        stop_computation((uint16_t)prn);
        ESP_PRN_ENTRY& e = D.prn[prn - 1];
        if (e.count == 0) continue;
        // With a zero start time the satellite's seed counts as far newer than the prediction, so
        // the scheduler starts it again from point 0.
        e.count = 0;
        e.tow = 0;
        e.week = 0;
        // Twenty words are the six leading words plus the 14 of a file header, so just the header
        // is written.
        QBP_InitQbpMsg(D.clearHeader, 20, QBPMSG_DATA_FILE_REQUEST, ESP_PORT);
        D.clearHeader[1] |= QBP_FLAG_FIRST_ONLY;
        D.clearHeader[3] = (uint16_t)(1000 + prn);
        D.clearHeader[4] = 0x4001;
        D.clearHeader[5] = 0;
        send(D.clearHeader);
        return;
    }
    if (D.eraseAll == -1) {
        D.eraseAll = 0;
        // Forgets all predictions and seeds in memory; the changed flag makes store_seeds write
        // the empty seeds out.
        memset(D.prn, 0, sizeof D.prn);
        init_seeds();
        D.flags |= ESP_FL_SEEDS_CHANGED;
    }
}

// Handles replies once start-up is over. The low three bits of m[4] select the case: 0 brings file
// contents, 1 confirms a store, 3 leads to an empty file for the satellite.
void data_handler(const uint16_t* m) {
    if (!(D.flags & ESP_FL_REQUEST)) QPOS_AssertHandler(32, "ESP_order", 9);
    if (m[2] >= 3 && m[3] == 24) {
        uint16_t item = m[5];
        switch (m[4] & 7) {
            case 0:
                // Unless the worker is free, the buffer may hold its points, so contents read from
                // file must not overwrite it.
                if (S.thread.load(std::memory_order_acquire) != 0) {
                    QPOS_AssertHandler(41, "ESP_order", 9);
                } else if (item >= 1 && item <= 32) {
                    // ESP_copyFile: never more than the file, never more than sent.
                    init_file(item);
                    uint32_t want = esp_file_words(P());
                    uint32_t have = m[2] >= 3 ? (uint32_t)m[2] - 3 : 0;
                    memcpy(D.pred + 6, m + 6, (have < want ? have : want) * 2);
                }
                break;
            case 1:
                if (item == 33) {
                    // process_seed and erase_handler leave the seeds alone while the store is
                    // open, so clearing the flag loses no change.
                    D.flags &= (uint16_t)~ESP_FL_SEEDS_CHANGED;
                } else if (item >= 1 && item <= 32) {
                    // The file is stored, so the worker may let go of the buffer; it answers with
                    // S.thread 0, and the scheduler can choose again.
                    S.work.store(0, std::memory_order_release);
                    activate_thread();
                    ESP_sendInfoMsg(QBPMSG_INFO_ESP_UPDATE, item);
                }
                break;
            case 3:
                // The scheduler asks for a file only if the buffer holds another satellite, so
                // this reply for the current one is unexpected.
                if (item == D.pred[5] || item == 33) QPOS_AssertHandler(57, "ESP_order", 9);
                else if (item >= 1 && item <= 32) init_file(item);
                break;
            default: break;
        }
    }
    // After an unconfirmed seeds store ESP_FL_SEEDS_CHANGED is still set, and store_seeds sends
    // them again.
    D.flags &= (uint16_t)~(ESP_FL_SEEDS_STORING | ESP_FL_REQUEST);
}

// Copies the clock terms as raw unscaled integers, sign-extended to the width of their header
// words: an 8-bit -5 is stored as 0xFFFB. The week is resolved against the file's own week, not
// the current one.
void update_clock_parameters(uint16_t* f) {
    uint32_t k2 = esp_seed_word(f, 2), k6 = esp_seed_word(f, 6), k7 = esp_seed_word(f, 7);
    uint32_t k8 = esp_seed_word(f, 8), k9 = esp_seed_word(f, 9);
    f[ESP_F_TGD] = (uint16_t)sdb_sbits(k6, 6, 8);
    f[ESP_F_SEEDWEEK] = esp_full_week((uint16_t)sdb_bits(k2, 20, 10), f[ESP_F_WEEK]);
    qbp_put32(f, ESP_F_TOC, sdb_bits(k7, 6, 16) * 16u);
    qbp_put32(f, ESP_F_AF0, (uint32_t)sdb_sbits(k9, 8, 22));
    f[ESP_F_AF1] = (uint16_t)sdb_sbits(k8, 6, 16);
    f[ESP_F_AF2] = (uint16_t)sdb_sbits(k8, 22, 8);
}

void store_file(void) {
    if (D.pred[0] != QBPMSG_DATA_CFG) QPOS_AssertHandler(110, "ESP_order", 9);
    D.pred[1] |= QBP_FLAG_FIRST_ONLY;
    D.flags |= ESP_FL_REQUEST;
    send(D.pred);
}

// Restarts a prediction from the held seed. The buffer must already belong to this satellite,
// because its seed words and count are overwritten in place.
void attach_seed(int prn) {
    ESP_PRN_ENTRY& e = D.prn[prn - 1];
    seed_time(prn, &e.tow, &e.week);
    e.count = 0;
    e.flags |= ESP_PF_SEED;
    e.flags &= (uint16_t)~(ESP_PF_NEW_SEED | ESP_PF_COMPLETE | ESP_PF_RESEED);
    uint16_t* f = file_of_buffer();
    const uint16_t* r = seed_record(prn);
    f[ESP_F_SEEDCODE] = r[0];
    f[ESP_F_SEEDCODE + 1] = 0;
    qbp_put32(f, ESP_F_SEEDTIME, qbp_get32(r, 2));
    memcpy(f + ESP_F_SEEDS, r + 4, 2 * ESP_SEED_WORDS * 2);
    // Equal counts in file and table mean nothing to store, so a run that adds no point writes no
    // file.
    f[ESP_F_COUNT] = 0;
}

// First settles a finished computation, and only with the worker free and no wish pending picks
// the next satellite. Starting one may take several calls: one orders the file into the buffer,
// and a later one, after the reply, finds it there and starts the worker.
void scheduler(void) {
    uint32_t ts = S.thread.load(std::memory_order_acquire);
    if (ts == 1 || (D.flags & ESP_FL_REQUEST)) return;
    int32_t ws = S.work.load(std::memory_order_acquire);
    uint16_t* f = file_of_buffer();
    if (ts == 2) {
        // With a wish of 0 the buffer is already released, and the worker has yet to answer.
        if (ws != 1 && ws != 2) return;
        uint16_t prn = D.pred[5];
        if (prn < 1 || prn > 32) {
            S.work.store(0, std::memory_order_release);
            activate_thread();
            return;
        }
        ESP_PRN_ENTRY& e = D.prn[prn - 1];
        if (f[ESP_F_COUNT] == e.count) {
            // A run that came to its own end without a new point has nothing left to add; one
            // stopped by wish 1 may go on later.
            if (ws == 2) e.flags |= ESP_PF_COMPLETE;
            S.work.store(0, std::memory_order_release);
            activate_thread();
            return;
        }
        // The table is updated before the reply, so it has the new count by the time the worker is
        // released.
        update_prndata(prn, f);
        update_clock_parameters(f);
        store_file();
        return;
    }
    if (D.flags & (ESP_FL_PAUSED | ESP_FL_OFF)) return;
    if (ts != 0 || ws != 0) return;
    int best = 0;
    uint16_t bcount = 0, bweek = 0;
    uint32_t btow = 0;
    for (int prn = 1; prn <= 32; ++prn) {
        ESP_PRN_ENTRY& e = D.prn[prn - 1];
        if (!(e.flags & ESP_PF_SEED)) continue;
        uint32_t stow;
        uint16_t sweek;
        seed_time(prn, &stow, &sweek);
        uint32_t ptow = e.tow;
        uint16_t pweek = e.week;
        uint16_t count = e.count;
        // A seed more than 7 hours (25200 s) newer than the prediction's start replaces it, even a
        // complete one. Exactly 25200 s is not enough.
        if (esp_time_diff(stow, sweek, ptow, pweek) > 25200) {
            ptow = stow;
            pweek = sweek;
            count = 0;
            e.flags |= ESP_PF_RESEED;
        } else if (e.flags & ESP_PF_COMPLETE) {
            continue;
        }
        // The prediction's whole span has passed; 675 points, for example, cover 604800 s, one
        // week. Without its seed flag the satellite is skipped until a new seed arrives.
        if (esp_time_diff(D.curTow, D.curWeek, ptow, pweek) >= (int64_t)P() * ESP_STEP_S) {
            e.flags &= (uint16_t)~(ESP_PF_SEED | ESP_PF_NEW_SEED | ESP_PF_RESEED);
            continue;
        }
        if (best) {
            // The satellite with the fewest points goes first, and among equals the one that
            // starts later. With equal times too, the lower number stays.
            if (count > bcount) continue;
            if (count == bcount && esp_time_diff(ptow, pweek, btow, bweek) <= 0) continue;
        }
        best = prn;
        bcount = count;
        btow = ptow;
        bweek = pweek;
    }
    if (!best) {
        // While nothing is to be done, one idle message goes out and the next 30 calls stay
        // silent.
        if (D.idle) {
            D.idle--;
        } else {
            D.idle = 30;
            ESP_sendInfoMsg(QBPMSG_INFO_ESP_IDLE, 0);
        }
        return;
    }
    if (D.pred[5] != best) {
        QBP_InitQbpMsg(D.order, 8, QBPMSG_DATA_CFG, ESP_PORT);
        D.order[1] |= QBP_FLAG_FIRST_ONLY;
        D.order[3] = 24;
        D.order[4] = 0x4000;
        D.order[5] = (uint16_t)best;
        D.flags |= ESP_FL_REQUEST;
        send(D.order);
        return;
    }
    if (D.pred[5] < 1 || D.pred[5] > 32) {
        QPOS_AssertHandler(101, "ESP_seedHandler", 15);
        return;
    }
    // Done only now, when the buffer holds this satellite's file; on an earlier call it would
    // overwrite another satellite's data.
    if (D.prn[best - 1].flags & ESP_PF_RESEED) attach_seed(best);
    uint32_t stow;
    uint16_t sweek;
    seed_time(best, &stow, &sweek);
    D.refWeek = sweek;
    // Release order makes refWeek and the attached seed visible to the worker before it sees the
    // wish.
    S.work.store(2, std::memory_order_release);
    activate_thread();
    D.idle = 0;
}

// A request opened by the erase or scheduler step of the same pass delays this; the changed flag
// stays set, so the seeds go out later.
void store_seeds(void) {
    if ((D.flags & ESP_FL_REQUEST) || !(D.flags & ESP_FL_SEEDS_CHANGED)) return;
    if (D.seeds[0] != QBPMSG_DATA_CFG) QPOS_AssertHandler(132, "ESP_order", 9);
    D.seeds[1] |= QBP_FLAG_FIRST_ONLY;
    D.flags |= ESP_FL_SEEDS_STORING | ESP_FL_REQUEST;
    send(D.seeds);
}

void dispatch(uint16_t* m) {
    switch (m[0]) {
        case QBPMSG_SDB_EPHEMERIS_RAW:
            if (D.flags & ESP_FL_OFF) break;
            process_seed(m);
            ESP_sendDebugMsg();
            break;
        case QBPMSG_DATA_NAVIGATION:
            // 84 words are needed for m[86] to exist, and a zero there leaves the current time
            // unchanged.
            if (m[2] >= 84 && m[86] != 0) {
                D.curWeek = m[3];
                // The message carries milliseconds.
                D.curTow = qbp_get32(m, 6) / 1000u;
            }
            break;
        case QBPMSG_SDB_UTC:
            // The prediction thread reads it while it computes.
            if (m[2] >= 12) __atomic_store_n(&D.leap, m[14], __ATOMIC_RELAXED);
            break;
        case QBPMSG_SYNCHRONIZE: ESP_subscribeSub(QBPMSG_SUBSCRIBE); break;
        case QBPMSG_DATA_ESP_CMD: command(m); break;
        case QBPMSG_DATA_ESP_RESPONSE:
        case QBPMSG_INFO_STARTED:
        case QBPMSG_INFO_READY:
            // Until start-up is complete these messages drive the read chain; later, started and
            // ready messages are ignored.
            if (!(D.flags & ESP_FL_INIT)) init_handler(m);
            else if (m[0] == QBPMSG_DATA_ESP_RESPONSE) data_handler(m);
            break;
        default: QPOS_AssertHandler(119, "ESP_task", 8); break;
    }
}

void thread_ended(void) {
    pthread_mutex_lock(&g_endMutex);
    // Set under the mutex, so a waiter between its test and its wait cannot miss the broadcast.
    S.ended.store(1, std::memory_order_release);
    if (g_endCondReady) pthread_cond_broadcast(&g_endCond);
    pthread_mutex_unlock(&g_endMutex);
}

// Waits up to ms for the thread's end; then joins it and takes it off the
// kernel's thread list. Returns 0 when it ended.
int wait_thread_end(uint32_t ms) {
    if (!D.threadCreated) return 0;
    struct timespec deadline;
    KRN_ClockDeadline(&deadline, ms);
    pthread_mutex_lock(&g_endMutex);
    while (!S.ended.load(std::memory_order_acquire)) {
        // Repeated each round of at most 50 ms, so the wait does not hinge on a single activation.
        QPOSLIB_THREAD1_Activate(&D.thread);
        struct timespec step;
        KRN_ClockDeadline(&step, 50);
        if (step.tv_sec > deadline.tv_sec || (step.tv_sec == deadline.tv_sec && step.tv_nsec > deadline.tv_nsec))
            step = deadline;
        if (pthread_cond_timedwait(&g_endCond, &g_endMutex, &step) != 0) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            // A wait also ends at its 50 ms slice; only the overall deadline, on the same
            // monotonic clock, ends the loop.
            if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
                break;
        }
    }
    bool ended = S.ended.load(std::memory_order_acquire) != 0;
    pthread_mutex_unlock(&g_endMutex);
    // The thread still uses its locks and the buffers, so nothing is freed, and threadCreated
    // stays set for a later attempt.
    if (!ended) return -1;
    // The end flag is set last in ESP_thread, so the join has little left to wait for.
    pthread_join(D.thread.handle, nullptr);
    LIST_Remove(&D.thread.node);
    pthread_cond_destroy(&D.thread.cond);
    pthread_mutex_destroy(&D.thread.signalMutex);
    pthread_mutex_destroy(&D.thread.activateMutex);
    D.threadCreated = 0;
    return 0;
}

}  // namespace

void ESP_registerSub(uint16_t id) {
    static uint16_t reg[36];
    QBP_InitQbpMsg(reg, 36, id, ESP_PORT);
    qbp_put_text(reg, 3, 66, "ESP");
    send(reg);
}

void ESP_subscribeSub(uint16_t id) {
    static uint16_t sub[3 + 7];
    static const uint16_t ids[7] = {QBPMSG_INFO_READY,      QBPMSG_INFO_STARTED,    QBPMSG_DATA_ESP_RESPONSE,
                                    QBPMSG_SDB_EPHEMERIS_RAW, QBPMSG_DATA_NAVIGATION, QBPMSG_SDB_UTC,
                                    QBPMSG_DATA_ESP_CMD};
    QBP_InitQbpMsg(sub, 10, id, ESP_PORT);
    for (int i = 0; i < 7; ++i) sub[3 + i] = ids[i];
    send(sub);
}

void ESP_sendInfoMsg(uint16_t id, uint16_t value) {
    // Two buffers take turns, so one message does not overwrite the one sent just before.
    uint16_t* m = D.info[D.infoIndex & 1];
    D.infoIndex = (uint16_t)((D.infoIndex + 1) & 1);
    QBP_InitQbpMsg(m, 6, id, ESP_PORT);
    m[3] = value;
    send(m);
}

void ESP_sendDebugMsg(void) {
    D.debug[3] = S.progress.load();
    D.debug[4] = (uint16_t)S.work.load();
    D.debug[5] = (uint16_t)S.thread.load();
    // The thread writes these words while it computes.
    D.debug[6] = __atomic_load_n(&D.pred[5], __ATOMIC_RELAXED);
    D.debug[7] = __atomic_load_n(&D.pred[6 + ESP_F_COUNT], __ATOMIC_RELAXED);
    D.debug[8] = S.activations.load();
    send(D.debug);
}

// Gathers the inputs on the worker thread. The pointers to the wish and the stop flag let the
// computation watch both while it runs.
void ESP_calcPredictions(void) {
    ESP_CALC_CTX c;
    c.file = file_of_buffer();
    c.prn = D.pred[5];
    c.points = P();
    c.leap = __atomic_load_n(&D.leap, __ATOMIC_RELAXED);
    // Needs no atomic access, because the scheduler writes it before the release store of the
    // wish.
    c.refWeek = D.refWeek;
    c.workState = &S.work;
    c.runFlag = &S.run;
    if (c.prn >= 1 && c.prn <= 32) ESP_calcPredictionsOn(&c);
}

// Sleeps until activated, then compares the wish with its own state; if they already agree it
// sleeps again, so extra activations do no harm. Each change of state signals the task, whose next
// pass acts on it.
void ESP_thread(void) {
    S.progress.store(1);
    ESP_Kavex_init(&S.run);
    S.progress.store(2);
    for (;;) {
        S.progress.store(10);
        QPOSLIB_THREAD1_Wait(&D.thread);
        S.progress.store(20);
        S.activations.fetch_add(1);
        if (S.run.load(std::memory_order_acquire) != 0) {
            S.progress.store(1000);
            break;
        }
        int32_t ws = S.work.load(std::memory_order_acquire);
        uint32_t ts = S.thread.load(std::memory_order_acquire);
        if (ws == 0) {
            S.progress.store(30);
            if (ts == 0) continue;
            S.thread.store(0, std::memory_order_release);
        } else if (ws == 1) {
            S.progress.store(40);
            if (ts != 1) continue;
            S.thread.store(2, std::memory_order_release);
        } else if (ws == 2) {
            S.progress.store(50);
            // The last result still waits to be stored, and a second run would change the buffer
            // under the store.
            if (ts == 2) continue;
            // Published before the first point is written, so the scheduler keeps off the buffer.
            S.thread.store(1, std::memory_order_release);
            if (ESP_computeHook) ESP_computeHook();
            ESP_calcPredictions();
            if (S.run.load(std::memory_order_acquire) != 0) break;
            S.progress.store(60);
            // The wish may have changed during the run. Nonzero offers the result for storing,
            // zero throws it away.
            if (S.work.load(std::memory_order_acquire) != 0) {
                S.thread.store(2, std::memory_order_release);
            } else {
                // Cleared before state 0 is published, so the scheduler finds an empty buffer and
                // orders the file again rather than trusting dropped points.
                __atomic_store_n(&D.pred[5], (uint16_t)0, __ATOMIC_RELAXED);
                __atomic_store_n(&D.pred[6 + ESP_F_COUNT], (uint16_t)0, __ATOMIC_RELAXED);
                S.thread.store(0, std::memory_order_release);
            }
        } else {
            continue;
        }
        S.progress.store(100);
        QPOSLIB_THREAD1_SignalTask(&D.thread, ESP_SIG_THREAD);
    }
    ESP_Kavex_init(nullptr);
    thread_ended();
}

void ESP_task(void) {
    QPOS_InitPort(&D.port, ESP_SIG_PORT, &D.task);
    QBP_SetSubsQbpPort(ESP_PORT, &D.port);
    ESP_subscribeSub(QBPMSG_SUBSCRIBE);
    ESP_registerSub(QBPMSG_REGISTRATION);
    // Cleared before the thread exists, so its own setting of the flag at the end cannot be
    // overwritten.
    S.ended.store(0);
    if (S.run.load() != 0) {
        S.ended.store(1);  // stopped before the task ran: no thread
    } else if (QPOSLIB_THREAD1_Create(&D.thread, &D.task, ESP_thread, ESP_getPriority(), 1024, "ESP") != 0) {
        // Without a worker the task has no purpose: the loop below is skipped, and ended lets a
        // waiting stop go on.
        S.run.store(-1);
        S.ended.store(1);
    } else {
        D.threadCreated = 1;
        if (traced()) QPOS_DbgMsgF("ESP started");
    }
    while (S.run.load(std::memory_order_acquire) == 0) {
        QPOS_WaitSignal(ESP_SIG_PORT | ESP_SIG_THREAD);
        // Zero means a message is waiting. The port is emptied before the steps below, so they see
        // the latest seeds and commands.
        while (QBP_IsMsgAvailable(ESP_PORT) == 0) {
            if (QBP_IsQbpMsg(ESP_PORT) == -1) {
                QBP_GetMsg(ESP_PORT);
                continue;
            }
            uint16_t* m = QBP_GetQbpMsg(ESP_PORT);
            if (m && m[2] >= 1) dispatch(m);
        }
        if (S.run.load(std::memory_order_acquire) != 0) break;
        if (D.flags & ESP_FL_INIT) {
            erase_handler();
            scheduler();
            store_seeds();
        }
    }
    if (traced()) QPOS_DbgMsgF("ESP finished");
}

void Init_Subsystem_ESP(void) {
    // The old thread must be gone before the record is cleared, since its locks and buffers lie
    // inside it.
    if (D.threadCreated && wait_thread_end(ESP_STOP_WAIT_MS) != 0) {
        // A thread of an earlier start still runs on the old record.
        KRN_TraceF("ESP: worker thread of the previous start still running, not started\n");
        return;
    }
    if (!g_endCondReady) g_endCondReady = KRN_CondInitMonotonic(&g_endCond) == 0;
    memset(&D, 0, sizeof D);
    S.run.store(0);
    S.work.store(0);
    S.thread.store(0);
    S.progress.store(0);
    S.activations.store(0);
    S.ended.store(1);
    // The leap second count used until a UTC message brings one.
    __atomic_store_n(&D.leap, (uint16_t)15, __ATOMIC_RELAXED);
    QBP_InitQbpMsg(D.debug, 10, QBPMSG_DEBUG_ESP, ESP_PORT);
    init_file(0);
    init_seeds();
    QPOS_Forbid();
    D.taskCreated = QPOS_CreateTask(&D.task, "ESP", ESP_task, 39, 128) == 0;
    if (!D.taskCreated) Stop_Subsystem_ESP();
    QPOS_Permit();
}

void Stop_Subsystem_ESP(void) {
    // A second stop, or one after a failed start of the thread, returns here.
    if (S.run.load() != 0) return;
    // Set before the wake-ups below, so both loops find it when they run.
    S.run.store(-1, std::memory_order_release);
    // Never started (feature off): nothing to take down.
    if (!D.taskCreated && !D.threadCreated) return;
    if (D.taskCreated) QPOS_SetSignal(&D.task, ESP_SIG_PORT);
    activate_thread();
    ESP_subscribeSub(QBPMSG_UNSUBSCRIBE);
    ESP_registerSub(QBPMSG_UNREGISTRATION);
    QBP_CleanSubsQbpPort(ESP_PORT);
    // On a timeout the thread stays registered, and the next start waits for it again.
    if (wait_thread_end(ESP_STOP_WAIT_MS) != 0)
        KRN_TraceF("ESP: worker thread did not end within %u ms\n", (unsigned)ESP_STOP_WAIT_MS);
    QPOS_Yield();
}
