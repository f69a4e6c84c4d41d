// The run-mode stage. Not built yet: nothing is sent, and the stage reports a failure.
#include "log.h"
#include "sender.h"

int sender_run(void) {
    ostrel_log(LOG_LVL_CRIT, "sending values is not available in this build");
    return FAIL;
}
