// SPDX-License-Identifier: MIT
/* The JSON module's error text: one 255-byte text shared by the writer and the reader, overwritten by the
 * next failure and never cleared by a success. */
#include "json.h"

static thread_local char json_error[255]; /* one for each thread, as the transport's */

void kvn_json_set_error(const char *fmt, ...) {
    va_list args;

    va_start(args, fmt);
    kvn_vsnprintf(json_error, sizeof(json_error), fmt, args);
    va_end(args);
}

const char *kvn_json_strerror(void) {
    json_error[sizeof(json_error) - 1] = '\0';
    return json_error;
}
