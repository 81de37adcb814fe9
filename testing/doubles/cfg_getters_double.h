// Test double of the configuration store getters: an in-memory table that
// tests fill.  Keys compare without case, as in the real store; values are
// read with the store's rules (automatic base, saturation, first-letter
// booleans).
#pragma once

void cfg_double_set(const char *key, const char *value);  // value null: key without value
void cfg_double_erase(const char *key);
void cfg_double_clear(void);
