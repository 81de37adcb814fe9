#include "user_hooks.h"

void USER_protocol_init(uint16_t key) { (void)key; }

void USER_protocol_close(uint16_t key) { (void)key; }

uint16_t USER_protocol_subscribe(uint16_t key, uint16_t id, uint16_t busPort) {
    (void)id;
    (void)busPort;
    return key;
}

uint16_t USER_com_data_content(uint16_t status, uint16_t fileId, const uint16_t* data,
                               uint16_t words) {
    (void)status;
    (void)fileId;
    (void)data;
    return words;
}
