// The server's answer to a request: acknowledged only when it is a JSON object whose "response" is
// exactly "success"; its info line is printed, and an answer that is not taken is shown in the warning.
#include <cstdio>
#include <cstring>

#include "json.h"
#include "log.h"
#include "sender.h"

namespace {

// The answer is acknowledged only when it is a JSON object whose "response" is exactly "success"; then its
// info is printed.
int check_response(char *answer) {
    kvn_json_span_t jp;
    char value[2048];

    if (SUCCEED != kvn_json_open(answer, &jp) ||
        SUCCEED != kvn_json_value_by_name(&jp, "response", value, sizeof(value)) ||
        0 != std::strcmp(value, "success")) {
        return FAIL;
    }

    /* The server's text reaches the terminal: control characters are shown escaped, so that it can
     * neither forge output lines nor drive the terminal. A failed write changes nothing: the request was
     * acknowledged, and the sender reports the state of standard output at the end. */
    if (SUCCEED == kvn_json_value_by_name(&jp, "info", value, sizeof(value))) {
        char *printed = kvn_escape_controls(value);
        std::fputs("info from server: \"", stdout);
        std::fputs(printed, stdout);
        std::fputs("\"\n", stdout);
        kvn_free(printed);
    }

    return SUCCEED;
}

/* The two lines that show the answer, as it came at debug level and compacted in the warning; escaped
 * like the info line, so that one message stays one line. */
void log_answer(int level, const char *answer) {
    if (0 == ostrel_log_enabled(level))
        return;
    char *printed = kvn_escape_controls(answer);
    if (LOG_LVL_DEBUG == level)
        ostrel_log(level, "answer [%s]", printed);
    else
        ostrel_log(level, "incorrect answer from server [%s]", printed);
    kvn_free(printed);
}

} // namespace

int judge_answer(char *answer, ssize_t received) {
    log_answer(LOG_LVL_DEBUG, answer);

    if (SUCCEED == check_response(answer))
        return SEND_ACKNOWLEDGED;

    // a server that closes without a byte has not answered: the request may be sent again
    int ret = 0 != received ? SEND_NOT_ACKNOWLEDGED : SEND_NO_ANSWER;
    log_answer(LOG_LVL_WARN, answer);
    return ret;
}
