// Integrity of the fix: pre-RAIM screens of a candidate state's residuals
// and satellite failure tracking of non-broadcast orbits.
#include <cmath>

#include "mp_qt.h"
#include "nav_aiding.h"
#include "nav_geometry.h"
#include "nav_state.h"
#include "sdb_core.h"

namespace {

// The gap between the two limits gives hysteresis: a residual from 50 to 500 leaves a satellite's
// failure count as it is.
const double kSvFailHigh = 500.0;
const double kSvFailLow = 50.0;
const int16_t kSvFailTimeout = 100;

int bits16(uint32_t m) {
    int n = 0;
    // Each pass clears the lowest set bit, so the loop runs once per set bit.
    for (m &= 0xFFFFu; m; m &= m - 1)
        ++n;
    return n;
}

inline uint16_t channel_prn(int k) { return (uint16_t)(MP_QT_flags((uint16_t)k) & 0xFFu); }

// The range check also keeps the shift within the 32 bits of the mask.
inline bool prn_suspect(uint32_t mask, uint16_t prn) { return prn >= 1 && prn <= 32 && ((mask >> (prn - 1)) & 1u); }

}  // namespace

// Insertion sort of the index list by ascending value; the values themselves stay in place. Values
// 5, 1, 3 with indices 0, 1, 2 give 1, 2, 0. Equal values keep their order, and masking the index
// keeps reads within 16 elements.
void nav_sortresid(uint16_t count, uint16_t index[16], const double values[16]) {
    if (count > 16)
        count = 16;
    for (uint16_t i = 1; i < count; ++i) {
        const uint16_t v = index[i];
        const double key = values[v & 0x0F];
        int j = i - 1;
        while (j >= 0 && values[index[j] & 0x0F] > key) {
            index[j + 1] = index[j];
            --j;
        }
        index[j + 1] = v;
    }
}

// Trusted channels pass without a test. The others must lie below outer, are ranked by residual
// and are kept below inner; if that leaves fewer than four channels, the best of the rest fill up.
// With two trusted, residuals 10, 40 and 90, inner 30 and outer 100, the first passes and 40 is
// added to make four.
uint16_t nav_subraim(uint16_t valid, uint16_t trusted, const double residuals[16], double outer, double inner) {
    const int t = bits16(valid & trusted);
    double mag[16];
    uint16_t cand[16];
    uint16_t n = 0;
    for (int k = 0; k < 16; ++k) {
        mag[k] = std::fabs(residuals[k]);
        const uint16_t bit = (uint16_t)(1u << k);
        // A NaN residual fails this comparison and never becomes a candidate.
        if ((valid & bit) && !(trusted & bit) && mag[k] < outer)
            cand[n++] = (uint16_t)k;
    }
    nav_sortresid(n, cand, mag);
    int keep = 0;
    while (keep < n && mag[cand[keep]] < inner)
        ++keep;
    // With four or more trusted channels the right side is zero or negative and nothing is added.
    if (keep < 4 - t)
        keep = n < 4 - t ? n : 4 - t;
    uint16_t result = trusted;
    for (int i = 0; i < keep; ++i)
        result = (uint16_t)(result | (1u << cand[i]));
    return result;
}

int16_t NAV_PreRAIM2_PR(const NavResidualSet* rs, const NavAidBlock* prior, uint16_t* keep_out, uint16_t trusted) {
    double inner = 50.0, outer = 200.0;
    if (prior) {
        // A prior variance of 4 gives limits of 60 and 180. A variance of zero or less makes both
        // limits 0, so only trusted channels are kept.
        inner = 30.0 * std::sqrt(prior->hor_cov[0] > 0.0 ? prior->hor_cov[0] : 0.0);
        outer = 3.0 * inner;
    }
    *keep_out = nav_subraim(rs->valid, trusted, rs->pr_res, outer, inner);
    return 0;
}

int16_t NAV_PreRAIM2_DR(const NavResidualSet* rs, const NavAidBlock* prior, uint16_t* keep_out, uint16_t trusted) {
    double inner = 5.0, outer = 20.0;
    if (prior) {
        inner = 25.0 * std::sqrt(prior->hor_cov[2] > 0.0 ? prior->hor_cov[2] : 0.0);
        outer = 3.0 * inner;
    }
    *keep_out = nav_subraim(rs->valid, trusted, rs->dr_res, outer, inner);
    return 0;
}

// Trusts strong channels with broadcast orbits, less the one with the largest residual in each
// requested test, which must then pass the limits like the others. Both tests share this trusted
// set. An output mask is written only if its bit in which is set.
int16_t NAV_PreRAIM2(const SDB_SI_entry* const channels[16], const NavResidualSet* rs, const NavAidBlock* prior,
                     uint16_t* pr_keep_out, uint16_t* dr_keep_out, uint16_t which) {
    uint16_t strong = 0;
    int worst_pr = -1, worst_dr = -1;
    for (int k = 0; k < 16; ++k) {
        if (!(rs->valid & (1u << k)) || !channels[k])
            continue;
        if ((MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_CN0] & 0xFFu) < 30 || channels[k]->source_type != 0)
            continue;
        strong = (uint16_t)(strong | (1u << k));
        if (worst_pr < 0 || std::fabs(rs->pr_res[k]) > std::fabs(rs->pr_res[worst_pr]))
            worst_pr = k;
        if (worst_dr < 0 || std::fabs(rs->dr_res[k]) > std::fabs(rs->dr_res[worst_dr]))
            worst_dr = k;
    }
    uint16_t trusted = strong;
    if ((which & 0x1) && worst_pr >= 0)
        trusted = (uint16_t)(trusted & ~(1u << worst_pr));
    if ((which & 0x2) && worst_dr >= 0)
        trusted = (uint16_t)(trusted & ~(1u << worst_dr));
    if (which & 0x1)
        NAV_PreRAIM2_PR(rs, prior, pr_keep_out, trusted);
    if (which & 0x2)
        NAV_PreRAIM2_DR(rs, prior, dr_keep_out, trusted);
    return 0;
}

uint16_t NAV_SV_fail_get_mask(NAV_SVFAIL_TABLE* table, const SDB_SI_entry* const channels[16]) {
    const uint32_t S = DB_getMaskSuspect();
    uint16_t result = 0;
    for (int k = 0; k < 16; ++k) {
        // At age 0 the channel's count is set afresh from the suspect mask: 7, the flagging level,
        // for a suspect satellite, else 0.
        if ((MP_QT_data[MP_QT_ENTRY(k) + MP_QT_W_AGE] & 0xFFu) == 0)
            table->count[k] = prn_suspect(S, channel_prn(k)) ? 7 : 0;
        const SDB_SI_entry* e = channels[k];
        if (e && prn_suspect(S, e->prn)) {
            if (e->source_type != 0)
                result = (uint16_t)(result | (1u << k));
            else
                table->count[k] = 0;
        }
    }
    return result;
}

void NAV_SV_fail_update(NAV_SVFAIL_TABLE* table, uint16_t used_mask, const SDB_SI_entry* const channels[16],
                        const NavResidualSet* rs) {
    const uint32_t before = DB_getMaskSuspect();
    uint32_t S = before;
    const int n = bits16(used_mask);
    if (n >= 5 && (NavState.mode & NAV_MODE_FIX_VALID)) {
        // The coherence check takes the mask by pointer, so it gets a copy.
        uint16_t copy = used_mask;
        if (NAV_isSetCoherent(&copy, rs->pr_res, 100.0) == 0) {
            // With exactly five used channels only those outside the fix are judged; from six on,
            // all valid ones are.
            const uint16_t tested = n >= 6 ? rs->valid : (uint16_t)(rs->valid & ~used_mask);
            for (int k = 0; k < 16; ++k) {
                const SDB_SI_entry* e = channels[k];
                if (!e)
                    continue;
                int16_t& c = table->count[k];
                if (e->source_type == 0) {
                    c = 0;
                } else if (tested & (1u << k)) {
                    const double r = std::fabs(rs->pr_res[k]);
                    if (r > kSvFailHigh && c < 7)
                        ++c;
                    else if (r < kSvFailLow && c > 0)
                        --c;
                }
                const uint16_t prn = channel_prn(k);
                if (prn >= 1 && prn <= 32) {
                    // The flag is set at 7 and lifted at 0; counts between leave it alone.
                    // Starting from 0, seven epochs above 500 set it and seven below 50 lift it.
                    if (c <= 0)
                        S &= ~(1u << (prn - 1));
                    else if (c >= 7)
                        S |= 1u << (prn - 1);
                }
            }
            table->nofix_epochs = 0;
        }
    } else if (NavState.status & 0x7FFCu) {
        if (++table->nofix_epochs >= kSvFailTimeout) {
            // Apart from this timeout, the mask changes here only after a coherent fix, so without
            // it the flags would outlast a long spell without one.
            S = 0;
            for (int k = 0; k < 16; ++k)
                table->count[k] = 0;
            table->nofix_epochs = 0;
        }
    }
    if (S != before)
        DB_setMaskSuspect(S);
}
