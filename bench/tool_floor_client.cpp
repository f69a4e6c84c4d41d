// The floor of the one-child-per-request design: builds one request of the first 250 lines of an input
// file once, then sends it COUNT times, each from a forked child over its own connection, waiting for each
// child before the next. With "rebuild", each request is built anew from the file's next 250 lines (read
// with stdio and split with get_string, no line rules): the floor of a sender that must also read.
// Usage: tool_floor_client PORT FILE COUNT [rebuild]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comms.h"
#include "json.h"
#include "log.h"

namespace {

kvn_json_writer_t request;
char line[65536];

int send_once(unsigned short port) {
    kvn_tcp_conn_t conn;
    char *answer;
    int ret = FAIL;

    if (SUCCEED == kvn_tcp_connect(&conn, nullptr, "127.0.0.1", port, 60)) {
        if (SUCCEED == kvn_tcp_send_ext(&conn, request.text, KVN_TCP_FLAG_HEADER, 0) &&
            FAIL != kvn_tcp_recv_ext(&conn, &answer, 0, 0) && nullptr != std::strstr(answer, "\"success\""))
            ret = SUCCEED;
        kvn_tcp_close(&conn);
    }
    return ret;
}

// The request of the file's next 250 lines.
void build_request(FILE *f) {
    kvn_json_clean(&request);
    kvn_json_addstring(&request, "request", "sender data", JSON_VALUE_STRING);
    kvn_json_addarray(&request, "data");
    for (int n = 0; n < 250 && nullptr != std::fgets(line, sizeof(line), f); n++) {
        char host[2048], key[2048];
        kvn_rtrim(line, "\r\n");
        const char *p = get_string(line, host, sizeof(host));
        p = nullptr != p ? get_string(p, key, sizeof(key)) : nullptr;
        kvn_json_addobject(&request, nullptr);
        kvn_json_addstring(&request, "host", host, JSON_VALUE_STRING);
        kvn_json_addstring(&request, "key", key, JSON_VALUE_STRING);
        kvn_json_addstring(&request, "value", nullptr != p ? p : "", JSON_VALUE_STRING);
        kvn_json_close(&request);
    }
    kvn_json_close(&request);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s PORT FILE COUNT [rebuild]\n", argv[0]);
        return 1;
    }
    auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    int count = std::atoi(argv[3]);
    FILE *f = std::fopen(argv[2], "r");
    if (nullptr == f) {
        std::perror(argv[2]);
        return 1;
    }

    kvn_json_init(&request, KVN_JSON_BUILTIN_SIZE);
    build_request(f);
    bool rebuild = argc == 5 && 0 == std::strcmp(argv[4], "rebuild");

    int failed = 0;
    for (int i = 0; i < count; i++) {
        if (rebuild && 0 != i)
            build_request(f);
        std::fflush(stdout);
        pid_t pid = fork();
        if (0 == pid)
            _exit(SUCCEED == send_once(port) ? 0 : 255);
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || 0 != WEXITSTATUS(status))
            failed++;
    }
    std::fclose(f);
    std::printf("sent: %d; failed: %d\n", count - failed, failed);
    kvn_json_free(&request);
    return 0 == failed ? 0 : 255;
}
