// Recording double of the user hooks of the engine start and stop (removed
// when the user hook layer defines them).
#include "entry_call_log.h"
#include "kavex_main.h"

void USER_SDK_init(void) { entry_call_log("USER_SDK_init"); }
void USER_SDK_cleanup(void) { entry_call_log("USER_SDK_cleanup"); }
void USER_proto_activate(void) { entry_call_log("USER_proto_activate"); }
