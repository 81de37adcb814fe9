// Storage requests on bus port 7: decoding, reads, writes, erases, factory
// initialisation and the reply headers.
#include <cstring>

#include "fsh.h"
#include "krn_trace.h"
#include "sapp.h"
#include "sapp_internal.h"

namespace {

// Turns a request message from the bus into reads, writes, erases or a factory initialisation, and
// sends the replies. SAPP_processRequest decodes the message into a Request and hands it to one
// handler, which uses the section cache where the section has a buffer there and flash through the
// SAPP_Fsh functions otherwise. Those functions return messages with a status in the low three
// bits of word 4, and update_header combines that status with the request flags into the final
// header. The open file handle, flash reserve, configuration mode and pending-work flags are
// shared through SAPPSubsData.
enum { KIND_NONE, KIND_READ, KIND_WRITE, KIND_ERASE, KIND_FACTORY };

// Internal descriptor flags (the request flags use bits 8-15).
enum : uint16_t {
    D_OFFSET32 = 0x01,
    D_APP = 0x02,
    D_FILE = 0x04,
    D_P2P_NAV = 0x08,
    D_P2P_ESP = 0x10,
    // This bit lies inside the request's own flag byte, so a sender can set it in word 4 just as
    // the code below sets it internally.
    D_NO_ECHO = 0x1000,
    R_ACK = 0x0100,
    R_CACHE_ONLY = 0x0200,
    R_LIST = 0x0400,
    R_ERROR = 0x2000,
    R_P2P = 0x4000,
};

// Decoded form of one request. msg points at the received message itself, so payload words are
// read in place and the message must stay alive until the handler returns. offset counts from the
// first data word of a section or file, which is word 6 of a section message.
struct Request {
    int kind;
    uint16_t flags;
    int16_t length;
    uint16_t file;
    uint16_t tag;
    uint16_t* msg;
    uint16_t words;       // total words of the request
    uint32_t offset;
    uint16_t section;
    uint16_t sub;
    uint16_t payload;     // word index of the payload
    // Number of list entries starting at payload, or 1 when R_LIST is not set.
    uint16_t items;
};

// Words past the end of the request read as 0, so a short request yields zero arguments and not
// whatever follows it in memory.
uint16_t word_at(const Request& q, uint32_t k) { return k < q.words ? q.msg[k] : 0; }

// Packs a failure as status 3 in bits 0-2 of word 4, the failing step in bits 3-7 and the error
// code in word 6. Step 14 gives 3 | (14 << 3) = 0x73. update_header unpacks exactly this layout.
// Returns null when the allocation fails.
uint16_t* fail_reply(uint16_t file, uint16_t word5, uint16_t flags, int16_t step, int16_t code) {
    uint16_t* r = SAPP_mallocQbp(2, QBPMSG_DATA_FILE_RESPONSE, file, word5, flags);
    if (!r) return nullptr;
    r[4] = (uint16_t)(3 | ((step & 0x1F) << 3));
    r[6] = (uint16_t)code;
    return r;
}

// Rewrites a reply in place. The low status bits survive from the old word 4, while the high byte
// is taken from the request.
void update_header(uint16_t* reply, const Request& q, uint16_t section, uint16_t sub) {
    uint16_t old4 = reply[4];
    uint16_t status = (uint16_t)(old4 & 7);
    reply[4] = (uint16_t)((q.flags & 0xFF00) | status);
    // The step must come from old4, because word 4 has just been overwritten. Step and code move
    // to words 3 and 4 of the error message.
    if (status == 3 && (q.flags & R_ERROR)) {
        reply[3] = (uint16_t)((old4 >> 3) & 0x1F);
        reply[4] = reply[2] >= 4 ? reply[6] : 0;
        reply[0] = QBPMSG_ERROR;
    } else {
        if (q.flags & (D_APP | D_FILE)) {
            reply[3] = q.file;
            // Words 6 and 7 exist only when word 2 is at least 5: three header words and two data
            // words. The write reply for a cached section has no data words, so its word 2 is 3
            // and the offset is left out.
            if (q.flags & D_OFFSET32) {
                // A failure keeps its error code in word 6.
                if (status == 3) reply[5] = (uint16_t)q.length;
                else if (reply[2] >= 5) qbp_put32(reply, 6, q.offset);
            } else {
                reply[5] = (uint16_t)q.offset;
            }
        } else {
            reply[3] = section;
            reply[5] = sub;
        }
        uint16_t id;
        // The order of these tests is the priority: the peer flags win over the file ids. A
        // section reply takes the section's own id unless D_NO_ECHO is set, then the general
        // response id if R_ACK asks for it. A failure without R_ERROR ends with id 0.
        if (q.flags & D_P2P_NAV) {
            id = QBPMSG_DATA_P2P_RESPONSE;
            reply[1] |= QBP_FLAG_FIRST_ONLY;
        } else if (q.flags & D_P2P_ESP) {
            id = QBPMSG_DATA_ESP_RESPONSE;
            reply[1] |= QBP_FLAG_FIRST_ONLY;
        } else if (q.flags & D_APP) {
            id = QBPMSG_DATA_FILE_RESPONSE_APP;
        } else if (q.flags & D_FILE) {
            id = QBPMSG_DATA_FILE_RESPONSE;
        } else if (status != 3 && !(q.flags & D_NO_ECHO)) {
            id = SAPP_convSectToQbp(section);
        } else if (status != 3 && (q.flags & R_ACK)) {
            id = QBPMSG_DATA_CFG_RESPONSE;
        } else {
            id = 0;
        }
        reply[0] = id;
    }
    // The top three bits return the request's tag, so the sender can pair reply and request; the
    // lower 13 bits are kept.
    reply[1] = (uint16_t)((reply[1] & 0x1FFF) | (q.tag << 13));
}

// The item's section, sub index and file (list handling).
bool item_target(const Request& q, uint16_t i, uint16_t* section, uint16_t* sub, uint16_t* file) {
    *section = q.section;
    *sub = q.sub;
    *file = q.file;
    // Under section 128 the payload words are section numbers; under another section they are sub
    // indexes of it. Either way the file must be looked up again for the entry.
    if (q.flags & R_LIST) {
        uint16_t w = word_at(q, (uint32_t)q.payload + i);
        if (q.section == 128) {
            *section = w;
            *sub = 0;
        } else {
            *sub = w;
        }
        *file = SAPP_convSectToFile(*section, *sub);
    }
    return *file != SAPP_FILE_NONE;
}

// Serves the items one by one, from the cache where a buffer exists and from flash otherwise.
// Items without a file are passed over without a reply.
void process_read(Request& q) {
    for (uint16_t i = 0; i < q.items; ++i) {
        uint16_t section, sub, file;
        if (!item_target(q, i, &section, &sub, &file)) continue;
        // Until the hardware words are in, the version section is incomplete and is passed over.
        if (section == 9 && !SAPP_versionValid()) continue;
        // Sections 22 and 23 are served through function pointers that may be null, in which case
        // the item is dropped.
        if (section == 22) {
            if (EETP_interface.EEFS_send) EETP_interface.EEFS_send(sub, word_at(q, 6), word_at(q, 7));
            continue;
        }
        if (section == 23) {
            if (ESP_interface.ESPFS_send) ESP_interface.ESPFS_send(file, q.msg);
            continue;
        }
        uint16_t* m;
        // A cached section that fails its check is replaced by its factory
        // values before it is served.
        if (SAPP_cacheGetBuffer(section, sub)) SAPP_repairSection(section, sub);
        // With D_NO_ECHO the reply header goes onto a copy, so the cached message keeps its own.
        // Otherwise the cache buffer itself gets the new header and is sent.
        if (SAPP_cacheGetBuffer(section, sub))
            m = (q.flags & D_NO_ECHO) ? SAPP_cacheGetCopiedBuffer(section, sub) : SAPP_cacheGetBuffer(section, sub);
        else
            m = SAPP_FshRead(file, q.offset, q.length, q.flags);
        // Null here means that an allocation failed, so the remaining list items are given up too.
        if (!m) return;
        // Status 0 covers cached sections and flash reads with a 16-bit offset. Wide reads carry
        // status 5 and failures status 3, so neither enters this check.
        if ((m[4] & 7) == 0 && SAPP_CheckSection(m, section, 1) != 0) {
            // Stored data that fails its check and has no factory values
            // to take (a file read, a datum read by its number): an error
            // message of our own, the cached message stays as it is.
            uint16_t* e = SAPP_mallocQbp(0, QBPMSG_ERROR, 16, 0, q.flags & (D_P2P_NAV | D_P2P_ESP));
            if (!e) return;
            // This message does not pass through update_header, so the tag is set by hand.
            e[1] = (uint16_t)((e[1] & 0x1FFF) | (q.tag << 13));
            sapp_send(e);
            continue;
        }
        update_header(m, q, section, sub);
        if (section == 27 && EETP_interface.EEFS_handle_cfg_data) EETP_interface.EEFS_handle_cfg_data(m);
        sapp_send(m);
    }
}

// Writes one section or file. A cached section is merged, checked and stored in the cache first
// and then written to flash from there; other data goes to flash directly. Sending the updated
// section and acknowledging the request are separate messages.
void process_write(Request& q) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    if (q.file == SAPP_FILE_NONE) return;
    // The reserve follows the largest write seen: 400 words give 400 / 100 + 1 = 5. It only grows,
    // up to 100, and SAPP_processFactoryInit passes it to FSH_SystemStatus.
    int16_t want = (int16_t)(q.length / 100 + 1);
    if (want > d.flashReserve) d.flashReserve = want;
    if (d.flashReserve > 100) d.flashReserve = 100;

    uint16_t section = q.section, sub = q.sub;
    const uint16_t* data = q.msg + q.payload;
    uint16_t* reply = nullptr;
    uint16_t* cached = SAPP_cacheGetBuffer(section, sub);
    if (!cached) {
        bool store = true;
        if (section == 15) {
            uint16_t hw[20] = {0};
            // A short write leaves the remaining hardware words at 0.
            for (int k = 0; k < 20 && k < q.length; ++k) hw[k] = data[k];
            int changed = SAPP_cacheUpdateHW(hw);
            SAPP_cacheSend(9, 0, 0x0200);
            // Unchanged hardware words are not written to flash again, and then no reply is built
            // either.
            store = changed != 0;
        } else if (section == 7) {
            // Section 7 is not stored. A request that passes the check is copied whole and goes
            // out as the reply under the section's own id, with status 1 in place of the operation
            // code.
            store = false;
            if (SAPP_CheckSection(q.msg, 7, 0) != 0) {
                reply = fail_reply(q.file, (uint16_t)q.offset, 0, 14, 0);
            } else {
                reply = SAPP_mallocQbp((uint16_t)(q.words - 6), 0, 7, 0, q.flags);
                if (reply) {
                    memcpy(reply, q.msg, (size_t)q.words * 2);
                    // This also clears the tag copied with the request; update_header puts it
                    // back.
                    reply[1] = SAPP_PORT;
                    reply[4] = (uint16_t)((reply[4] & ~7u) | 1);
                    reply[3] = 7;
                }
            }
        } else if (section == 4 && EETP_interface.EEFS_handle_integrity_data) {
            EETP_interface.EEFS_handle_integrity_data(q.msg);
        }
        if (store) {
            int16_t code = 0;
            int16_t step = SAPP_FshWrite(q.file, q.offset, q.length, data, &code);
            reply = SAPP_FshWriteResponse(q.file, q.offset, (uint16_t)q.length, q.flags, step, code);
            d.flags |= SAPP_F_ACTIVE | SAPP_F_DIRTY;
        }
    } else {
        uint16_t dataWords = (uint16_t)(cached[2] - 3);
        uint16_t* work;
        // A write of the full section can use the request as the new message. A partial one is
        // laid over a copy of the cached section, so untouched words keep their values and the
        // cache stays unchanged until the check has passed.
        if (q.offset == 0 && q.length == (int16_t)dataWords && q.msg[2] == cached[2]) {
            work = q.msg;
        } else {
            work = SAPP_cacheGetCopiedBuffer(section, sub);
            if (!work) return;
            uint32_t total = (uint32_t)work[2] + 3;
            for (int32_t k = 0; k < q.length; ++k) {
                // For section 16 the offset is 18, so its first data word lands on word 6 + 18 =
                // 24, the datum number.
                uint32_t idx = 6 + q.offset + (uint32_t)k;
                // Data reaching past the end of the section is cut off without an error.
                if (idx >= total) break;
                work[idx] = data[k];
            }
        }
        // A port whose cached low byte of word 6 is 6 takes two passes. The first signals the
        // reclaim task, puts a copy of the message on the bus and returns without a reply; the
        // static flag, shared by all ports, lets the next such write through and is then cleared.
        if (section == 0 && (cached[6] & 0xFF) == 6) {
            static bool deferred = false;
            if (!deferred) {
                deferred = true;
                d.flags |= SAPP_F_EE_FINISH;
                QPOS_SetSignal(&d.reclaimTask, SAPP_SIG_EE_FINISH);
                uint16_t* copy = SAPP_mallocQbp((uint16_t)(work[2] - 3), 0, 0, 0, 0);
                if (copy) {
                    memcpy(copy, work, ((size_t)work[2] + 3) * 2);
                    sapp_send(copy);
                }
                return;
            }
            deferred = false;
        }
        if (SAPP_CheckSection(work, section, 0) != 0) {
            reply = fail_reply(q.file, (uint16_t)q.offset, q.flags, 14, 0);
        } else {
            // Sections 13 and 16 share one buffer and one file, so a datum chosen by number is
            // stored and sent on as section 13.
            uint16_t as = section == 16 ? 13 : section;
            if (as == 10) {
                // Word 7 is taken from the cache, not from the request; word 6 only switches its
                // bit 0. A cached 5 becomes 4 when word 6 is 10 and stays 5 when it is 11.
                uint16_t c = cached[7];
                if (work[6] == 10) c &= (uint16_t)~1u;
                else if (work[6] == 11) c |= 1;
                work[7] = c;
            }
            // From here on the cache buffer is the source, so flash also gets the datum values
            // that SAPP_cacheStore fills in from the number.
            uint16_t* stored = SAPP_cacheStore(work, as, sub);
            if (q.flags & R_CACHE_ONLY) {
                if (as != 10) {
                    reply = SAPP_mallocQbp(0, QBPMSG_DATA_CFG_RESPONSE, section, sub, q.flags);
                    if (reply) reply[4] = 1;
                }
            } else {
                uint16_t offs[2], lens[2];
                int16_t code = 0, step = 0;
                // Files with a slot per mode are written in two parts that lie back to back in the
                // message. The slot is that of the current mode, so this has to run before
                // configMode changes below. The loop stops at the first failing part.
                if (SAPP_convFileToParts(q.file, d.configMode, offs, lens)) {
                    const uint16_t* src = stored + 6;
                    for (int i = 0; i < 2 && !step; ++i) {
                        if (!lens[i]) continue;
                        step = SAPP_FshWrite(q.file, offs[i], (int16_t)lens[i], src, &code);
                        src += lens[i];
                    }
                } else {
                    step = SAPP_FshWrite(q.file, 0, (int16_t)(stored[2] - 3), stored + 6, &code);
                }
                reply = SAPP_FshWriteResponse(q.file, q.offset, (uint16_t)q.length, 0, step, code);
                d.flags |= SAPP_F_DIRTY;
            }
            // The section itself is sent below, so the acknowledgement must not go out under the
            // section's id a second time.
            q.flags |= D_NO_ECHO;
            // A new mode brings in other slots of the mode-dependent files, so their words are
            // read again after the write above has finished.
            if (as == 11 && stored[6] != d.configMode) {
                d.configMode = stored[6] ? 1 : 0;
                SAPP_configCacheInitMode();
            }
            // The request word is tested because q.flags has just had the same bit set.
            if (!(word_at(q, 4) & 0x1000)) {
                stored[0] = SAPP_convSectToQbp(as);
                // Keeps bits 5-12, and replaces the sender in the low five bits and the tag in the
                // top three.
                stored[1] = (uint16_t)((stored[1] & 0x1FE0) | SAPP_PORT | (q.tag << 13));
                sapp_send(stored);
            }
        }
    }
    if (reply) {
        update_header(reply, q, section, sub);
        sapp_send(reply);
    }
}

// Deletes the file behind each item. Sections held in the cache are passed over without a reply,
// so their files cannot be erased this way.
void process_erase(Request& q) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    for (uint16_t i = 0; i < q.items; ++i) {
        uint16_t section, sub, file;
        if (!item_target(q, i, &section, &sub, &file)) continue;
        if (SAPP_cacheGetBuffer(section, sub)) continue;
        if (section == 22) {
            if (EETP_interface.EEFS_InvalidateAll) EETP_interface.EEFS_InvalidateAll();
            continue;
        }
        uint16_t* r = SAPP_FshErase(file, q.flags);
        d.flags |= SAPP_F_DIRTY;
        if (r) {
            update_header(r, q, section, sub);
            sapp_send(r);
        }
    }
}

}  // namespace

// ------------------------------------------------------------ flash access

uint16_t* SAPP_FshRead(uint16_t file, uint32_t offset, int16_t length, uint16_t flags) {
    // Reads up to length words and returns a reply in every case except a failed allocation. The
    // first failing step is recorded, later steps are skipped, and the step number goes into the
    // failure message. d.file holds the handle while the file is open.
    SAPP_SUBS_DATA& d = SAPPSubsData;
    bool wide = flags & D_OFFSET32;
    int16_t step = 0;
    int code = 0;
    uint16_t* reply = nullptr;
    FSH_FILE_HANDLE* h = nullptr;
    int r = FSH_Open(0, (int16_t)file, FSH_MODE_R, &h);
    if (r != 0 || file > FSH_MAX_FILE_ID) {
        step = 1;
        code = r ? r : FSH_ERR_PARAM;
        h = nullptr;
    }
    d.file = h;
    int32_t size = 0;
    if (!step) {
        // Seeking to the end and asking for the position gives the file size.
        r = FSH_Seek(FSH_FLAG_NOWAIT, h, 0, 2);
        if (r == 0) r = size = FSH_Tell(FSH_FLAG_NOWAIT, h);
        if (r < 0) { step = 5; code = r; }
    }
    if (!step) {
        if (length < 0) length = 0;
        // An offset past the end gives an empty reply, not an error. With size 100, offset 90 and
        // length 400 the length becomes 10. The sum cannot wrap, because offset is at most size by
        // then.
        if ((uint32_t)size < offset) {
            offset = 0;
            length = 0;
        } else if (offset + (uint32_t)length > (uint32_t)size) {
            length = (int16_t)(size - (int32_t)offset);
        }
        r = FSH_Seek(0, h, (int32_t)offset, 1);
        if (r < 0) { step = 2; code = r; }
    }
    if (!step) {
        // A wide reply needs two extra data words for the 32-bit offset, so its data starts at
        // word 8 and word 5 holds the length instead of the offset.
        reply = wide ? SAPP_mallocQbp((uint16_t)(length + 2), QBPMSG_DATA_FILE_RESPONSE, file, (uint16_t)length, flags)
                     : SAPP_mallocQbp((uint16_t)length, QBPMSG_DATA_FILE_RESPONSE, file, (uint16_t)offset, flags);
        if (!reply) { step = 12; code = 0; }
    }
    if (!step) {
        uint16_t* dst = reply + 6;
        if (wide) {
            qbp_put32(reply, 6, offset);
            dst = reply + 8;
        }
        r = FSH_Read(0, dst, length, h);
        if (r < 0) { step = 3; code = r; }
    }
    // The file is closed after a failure too, but a close error is reported only if nothing failed
    // earlier.
    if (h) {
        int c = FSH_Close(0, h);
        if (!step && c != 0) { step = 4; code = c; }
    }
    d.file = nullptr;
    if (step) return fail_reply(file, (uint16_t)offset, flags, step, (int16_t)code);
    reply[4] = wide ? 5 : 0;
    return reply;
}

int16_t SAPP_FshWrite(uint16_t file, uint32_t offset, int16_t length, const uint16_t* data, int16_t* code) {
    // Returns 0 or the number of the step that failed, with the error code in *code when the
    // caller passes a pointer.
    SAPP_SUBS_DATA& d = SAPPSubsData;
    int16_t step = 0;
    int c = 0;
    FSH_FILE_HANDLE* h = nullptr;
    int32_t size = 0;
    if (file > FSH_MAX_FILE_ID) {
        step = 6;
        c = FSH_ERR_PARAM;
    } else if (FSH_Open(0, (int16_t)file, FSH_MODE_RP, &h) != 0) {
        h = nullptr;
        // A file that cannot be opened for update is opened in the mode FSH_MODE_WP, and its size
        // then counts as 0.
        c = FSH_Open(0, (int16_t)file, FSH_MODE_WP, &h);
        if (c != 0) {
            step = 6;
            h = nullptr;
        }
    } else {
        int r = FSH_Seek(FSH_FLAG_NOWAIT, h, 0, 2);
        if (r == 0) r = size = FSH_Tell(FSH_FLAG_NOWAIT, h);
        if (r < 0) { step = 6; c = r; }
    }
    d.file = h;
    // A write beyond the end first fills the gap: with size 10 and offset 25, 15 words are written
    // from a null data pointer. The count is a signed 16-bit value, hence the limit of 32767.
    if (!step && (uint32_t)size < offset) {
        int r = FSH_Seek(FSH_FLAG_NOWAIT, h, 0, 2);
        if (r < 0) {
            step = 7;
            c = r;
        } else if (offset - (uint32_t)size > 32767) {
            // A gap beyond one write's count is refused.
            step = 8;
            c = FSH_ERR_PARAM;
        } else {
            r = FSH_Write(0, nullptr, (int16_t)(offset - (uint32_t)size), h);
            if (r < 0) { step = 8; c = r; }
        }
    }
    // A larger offset would turn negative in the cast for the seek.
    if (!step && offset > 0x7FFFFFFFu) {
        step = 9;
        c = FSH_ERR_SEEK;
    }
    if (!step) {
        int r = FSH_Seek(FSH_FLAG_NOWAIT, h, (int32_t)offset, 1);
        if (r < 0) { step = 9; c = r; }
    }
    if (!step) {
        int r = FSH_Write(0, data, length, h);
        if (r < 0) { step = 10; c = r; }
    }
    if (h) {
        int r = FSH_Close(0, h);
        if (!step && r != 0) { step = 11; c = r; }
    }
    d.file = nullptr;
    if (code) *code = (int16_t)c;
    return step;
}

uint16_t* SAPP_FshWriteResponse(uint16_t file, uint32_t offset, uint16_t length, uint16_t flags, int16_t step,
                                int16_t code) {
    if (step) return fail_reply(file, (uint16_t)offset, flags, step, code);
    uint16_t* r;
    // The wide form reports the length in word 5 and the offset in words 6 and 7, with status 4;
    // the narrow form has status 1 and the offset in word 5.
    if (flags & D_OFFSET32) {
        r = SAPP_mallocQbp(2, QBPMSG_DATA_FILE_RESPONSE, file, length, flags);
        if (!r) return nullptr;
        r[4] = 4;
        qbp_put32(r, 6, offset);
    } else {
        r = SAPP_mallocQbp(0, QBPMSG_DATA_FILE_RESPONSE, file, (uint16_t)offset, flags);
        if (!r) return nullptr;
        r[4] = 1;
    }
    return r;
}

uint16_t* SAPP_FshErase(uint16_t file, uint16_t flags) {
    int r = 0;
    if (file == SAPP_FILE_ALL_EPH || file == SAPP_FILE_ALL_ALM) {
        // The two group numbers stand for 32 files each, 6-37 and 38-69. Results of the single
        // deletions are ignored, as some of the files may not exist.
        int first = file == SAPP_FILE_ALL_EPH ? 6 : 38;
        for (int id = first; id < first + 32; ++id) FSH_Delete(0, (int16_t)id);
    } else if (file <= FSH_MAX_FILE_ID) {
        r = FSH_Delete(0, (int16_t)file);
    }
    if (r != 0) return fail_reply(file, 0, flags, 15, (int16_t)r);
    uint16_t* m = SAPP_mallocQbp(0, QBPMSG_DATA_FILE_RESPONSE, file, 0, flags);
    if (m) m[4] = 2;
    return m;
}

// ------------------------------------------------------------ factory initialisation

void SAPP_processFactoryInit(void) {
    SAPP_SUBS_DATA& d = SAPPSubsData;
    static const int16_t files[15] = {4090, 77, 80, 1, 4, 2, 72, 75, 73, 78, 92, 93, 82, 90, 91};
    // The files go first, so that the reclaim rounds can recover their space and
    // SAPP_InitializeFsh finds them gone.
    for (int16_t f : files) FSH_Delete(0, f);
    for (int i = 0; i < d.fshConfig.sectors; ++i) {
        while (d.flags & (SAPP_F_RECLAIM | SAPP_F_EE_FINISH)) QPOS_WaitSignal(SAPP_SIG_DONE);
        if (FSH_SystemStatus(0, d.flashReserve) <= 0) break;
        // The flag is raised before the signal, so the wait in the next round sees this reclaim as
        // pending.
        d.flags |= SAPP_F_RECLAIM;
        QPOS_SetSignal(&d.reclaimTask, SAPP_SIG_RECLAIM);
    }
    SAPP_InitializeFsh();
    // The cache is loaded after the flash has been initialised, and only then are its sections
    // sent out.
    SAPP_configCacheInit();
    static const uint16_t before[3] = {18, 1, 3};
    for (uint16_t s : before) SAPP_cacheSend(s, 0, 0);
    for (uint16_t p = 1; p <= SAPP_hostedPorts(); ++p) SAPP_cacheSend(0, p, 0);
    static const uint16_t after[5] = {13, 11, 17, 28, 10};
    for (uint16_t s : after) SAPP_cacheSend(s, 0, 0);
    static const uint16_t reread[3][2] = {{82, QBPMSG_SDB_INTEGRITY_CONFIG}, {90, QBPMSG_SDB_SVCODE_DATA},
                                          {91, QBPMSG_SDB_SVSUSPECT_DATA}};
    // These files have no cache buffer, so they are read from flash and sent under their own
    // message ids.
    for (const auto& f : reread) {
        uint16_t* m = SAPP_FshRead(f[0], 0, 400, 0);
        if (!m) continue;
        m[0] = f[1];
        sapp_send(m);
    }
    d.flags |= SAPP_F_DIRTY;
}

// ------------------------------------------------------------ decoding

void SAPP_processRequest(uint16_t* m) {
    if (!m) return;
    Request q;
    memset(&q, 0, sizeof q);
    q.msg = m;
    q.words = (uint16_t)(m[2] + 3);
    // A length word below 3, or one of 0xFFFD and above that wraps in 16 bits, ends up here. Past
    // this test words 3-5 exist and plen - 3 cannot be negative.
    if (q.words < 6) {
        QPOS_AssertHandler(162, "SAPP_processData", 16);
        return;
    }
    uint16_t plen = m[2];
    q.tag = (uint16_t)(m[1] >> 13);
    uint16_t op = (uint16_t)(m[4] & 7);
    bool list = m[4] & R_LIST;
    if (m[0] == QBPMSG_DATA_FILE_REQUEST || m[0] == QBPMSG_DATA_FILE_REQUEST_APP) {
        q.flags = (uint16_t)((m[0] == QBPMSG_DATA_FILE_REQUEST ? D_FILE : D_APP) | (m[4] & 0xFF00));
        q.file = m[3];
        q.section = SAPP_convFileToSect(q.file, &q.sub);
        // Operations 5 and 6 carry a 32-bit offset in words 6 and 7, so the length word must be at
        // least 5 and the payload moves to word 8.
        if (op == 5 || op == 6) {
            if (plen < 5) return;
            q.offset = qbp_get32(m, 6);
            q.flags |= D_OFFSET32;
            q.payload = 8;
        } else {
            q.offset = m[5];
            q.payload = 6;
        }
        // With plen 10 and a 16-bit offset the list has 10 - 3 = 7 entries; the wide form loses
        // two more to the offset.
        q.items = list ? (uint16_t)(plen - 3 - ((q.flags & D_OFFSET32) ? 2 : 0)) : 1;
        switch (op) {
            case 0: q.kind = KIND_READ; q.length = list ? 400 : (int16_t)word_at(q, 6); break;
            case 1:
            case 5:
                q.kind = KIND_WRITE;
                q.length = (int16_t)(plen - 3 - ((q.flags & D_OFFSET32) ? 2 : 0));
                break;
            case 2: q.kind = KIND_ERASE; q.flags |= D_NO_ECHO; break;
            case 4: q.kind = KIND_FACTORY; break;
            case 6: q.kind = KIND_READ; q.length = list ? 400 : (int16_t)m[5]; break;
            default: q.kind = KIND_NONE; break;
        }
    } else if (m[0] == QBPMSG_DATA_CFG) {
        q.flags = (uint16_t)(m[4] & 0xFF00);
        q.section = m[3];
        q.sub = m[5];
        // A list of sections has no file of its own; item_target finds one for each entry.
        q.file = list && q.section == 128 ? (uint16_t)0 : SAPP_convSectToFile(q.section, q.sub);
        q.payload = 6;
        q.items = list ? (uint16_t)(plen - 3) : 1;
        switch (op) {
            case 0: {
                uint16_t max = ESP_interface.ESPFS_getMaxSize ? ESP_interface.ESPFS_getMaxSize(q.section) : 0;
                q.kind = KIND_READ;
                q.length = (int16_t)(max ? max : 400);
                break;
            }
            case 1:
                q.kind = KIND_WRITE;
                q.length = (int16_t)(plen - 3);
                // Section 16 carries just the datum number, which belongs 18 words into the datum
                // section.
                if (q.section == 16) q.offset = 18;
                break;
            case 2: q.kind = KIND_ERASE; q.flags |= D_NO_ECHO; break;
            case 3: {
                // Word 5 packs the span: 0x0302 means offset 3 and length 2. The data sits at the
                // same position in the request as in the section, so the payload starts at word 6
                // + 3 = 9.
                uint16_t off = (uint16_t)(m[5] >> 8), len = (uint16_t)(m[5] & 0xFF);
                q.sub = 0;
                // The span must lie inside the request.
                if ((uint32_t)off + len > (uint32_t)(plen - 3)) {
                    KRN_TraceF("SAPP: partial write of section %u outside the request refused\n",
                               (unsigned)q.section);
                    return;
                }
                q.kind = KIND_WRITE;
                q.offset = off;
                q.length = (int16_t)len;
                q.payload = (uint16_t)(6 + off);
                break;
            }
            case 4: q.kind = KIND_FACTORY; break;
            default: q.kind = KIND_NONE; break;
        }
    } else {
        QPOS_AssertHandler(162, "SAPP_processData", 16);
        return;
    }
    if (q.flags & R_P2P) {
        // Other senders get no peer flag, and their replies keep the ordinary ids.
        uint16_t sender = (uint16_t)(m[1] & QBP_FLAG_SENDER_MASK);
        if (sender == 3) q.flags |= D_P2P_NAV;
        else if (sender == 19) q.flags |= D_P2P_ESP;
    }
    switch (q.kind) {
        case KIND_READ: process_read(q); break;
        case KIND_WRITE: process_write(q); break;
        case KIND_ERASE: process_erase(q); break;
        case KIND_FACTORY: SAPP_processFactoryInit(); break;
        default: break;
    }
}
