// SPDX-License-Identifier: MIT
// Light send workers: children that share the sender's memory (kvn_thread_start_shared) and only exchange
// the bytes of one request with the server; the sender judges the answer and prints its lines itself.
// Nothing of the sender's memory is copied for them and they fault in no page, where a forked worker
// copies the page tables and faults in what it touches. In the default mode the sender starts them and
// sleeps while one runs; with --parallel, one helper thread per slot does, so that each worker has a
// thread's own errno and error text while the sender goes on reading and building.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>

#include "comms.h"
#include "log.h"
#include "sender.h"

namespace {

/* The light worker's statuses, which never leave this file: the whole answer is in the exchange record
 * (the sender judges it), and none of the cached addresses took the connection (a forked worker looks the
 * name up again). */
constexpr int SHARED_ANSWERED = 100;
constexpr int SHARED_LOOKUP_AGAIN = 101;

/* One light worker's exchange: what it leaves for the sender (the connection record with the answer, and
 * an area for an answer longer than the record's buffer, as long as the longest message but only the
 * pages written are ever memory), its own timeout line and judged state, and what the starting thread
 * learns. Mapped at its first request and never copied into a forked worker. */
struct exchange_t {
    kvn_tcp_conn_t sock;
    char *answer;
    ssize_t received;
    send_signals_t signals; /* judged SHARED_ANSWERED once the answer is whole */
    sigset_t mask; /* the worker's, once its handlers are in place (a helper thread blocks every signal) */
    char *area;

    kvn_thread_args_t *args; /* the request of the attempt */
    double started;          /* kvn_monotonic() at the start */
    pid_t pid;               /* the worker, ended but not waited for; -1: not started (start_errno) */
    int start_errno;
    char error[256];         /* the transport's error text that the worker left */
    sem_t go;                /* with --parallel: posted for each attempt */
    std::atomic<bool> ended; /* with --parallel: the helper's notes above are complete */
    unsigned char slot;
};

constexpr size_t area_size = KVN_TCP_MAX_MESSAGE_LEN + 1;

// The exchange of the worker that this thread starts, which the worker (sharing the thread's storage) and
// its signal handler find here.
thread_local exchange_t *current = NULL;

exchange_t *map_exchange(void) {
    const size_t record = (sizeof(exchange_t) + 4095) & ~static_cast<size_t>(4095);
    void *p = mmap(NULL, record + area_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);

    if (MAP_FAILED == p)
        return NULL;
    (void)madvise(p, record + area_size, MADV_DONTFORK);
    auto *x = new (p) exchange_t();
    x->area = static_cast<char *>(p) + record;
    return x;
}

/* The light worker: connects to the cached addresses, sends and receives, leaving the answer in its
 * exchange. It writes nothing of the sender's but its exchange and its thread's error text, allocates
 * nothing, buffers no output and takes no lock (its one possible message, on a frame longer than the
 * limit, is written whole to standard error from its stack), so that a signal that ends it anywhere
 * leaves the sender sound. Its statuses: SHARED_ANSWERED, SHARED_LOOKUP_AGAIN, or those of send_worker
 * without a judgement. */
KVN_NORETURN void light_worker(void *args) {
    auto *request = static_cast<sender_args_t *>(static_cast<kvn_thread_args_t *>(args)->args);
    exchange_t *x = current;
    kvn_tcp_conn_t *sock = &x->sock;

    send_signals_install(&x->signals);
    sigprocmask(SIG_SETMASK, &x->mask, NULL);

    if (SUCCEED != kvn_tcp_connect_addrs(sock, NULL, request->server, request->addrs, SENDER_TIMEOUT))
        _exit(0 != request->addrs->numeric ? SEND_NO_CONNECTION : SHARED_LOOKUP_AGAIN);

    if (SUCCEED != kvn_tcp_send_ext(sock, request->json.text, KVN_TCP_FLAG_HEADER, 0)) {
        kvn_tcp_close(sock);
        _exit(SEND_WRITE_FAILED);
    }
    if (FAIL == (x->received = kvn_tcp_recv_area(sock, &x->answer, x->area, area_size, 0, 0))) {
        kvn_tcp_close(sock);
        _exit(SEND_NO_ANSWER);
    }

    // the server has answered: whatever ends the worker now, the answer is judged
    std::atomic_signal_fence(std::memory_order_seq_cst);
    x->signals.judged = SHARED_ANSWERED;
    kvn_tcp_close(sock);
    _exit(SHARED_ANSWERED);
}

// Runs one attempt of x's request in a light worker from the calling thread, and notes what the sender
// needs to learn its end. (Until the worker has its own handlers, a signal meant for it runs one of the
// sender's, which ends a process that is not the sender.)
void run_attempt(exchange_t *x) {
    x->started = kvn_monotonic();
    current = x;
    x->pid = kvn_thread_start_shared(light_worker, x->args);
    x->start_errno = errno;
    kvn_strlcpy(x->error, kvn_tcp_strerror(), sizeof(x->error));
}

// In the sender's own thread, once the attempt in x has ended: waits for its worker and judges the answer.
// Gives the attempt's status.
int attempt_outcome(exchange_t *x) {
    if (-1 == x->pid) {
        kvn_error("failed to fork: %s", kvn_strerror(x->start_errno));
        return FAIL;
    }

    int status = kvn_thread_wait(x->pid);

    // the worker's text is the sender's from here, as a forked worker's would be its own
    kvn_tcp_set_error("%s", x->error);

    switch (status) {
    case SHARED_ANSWERED:
        status = judge_answer(x->answer, x->received);
        // out before the next request, as a forked worker's line is
        std::fflush(stdout);
        if (TCP_BUF_HEAP == x->sock.buf_kind)
            (void)madvise(x->area, static_cast<size_t>(x->received) + 1, MADV_DONTNEED);
        return status;
    case SHARED_LOOKUP_AGAIN: {
        auto *request = static_cast<sender_args_t *>(x->args->args);

        request->lookup_since = x->started;
        status = kvn_thread_wait(kvn_thread_start(send_worker, x->args));
        request->lookup_since = 0;
        return status;
    }
    case SEND_NO_CONNECTION:
    case SEND_WRITE_FAILED:
    case SEND_NO_ANSWER:
        ostrel_log(LOG_LVL_DEBUG, "send value error: %s", kvn_tcp_strerror());
        return status;
    default:
        return status;
    }
}

// A request can go by a light worker when its addresses are known and the exchange needs no more than
// system calls: plain TCP (a TLS session allocates) and no source address (its parsing allocates).
bool light_possible(const sender_args_t *request) {
    return NULL == SENDER_TLS && NULL == SENDER_SOURCE_IP && NULL != request->addrs &&
           0 != request->addrs->count;
}

exchange_t *serial = NULL;
bool serial_unavailable = false;

/* With --parallel: the slots' exchanges, and the pipe through which the helper threads tell the sender
 * which slot's worker has ended (one byte, the slot's number). */
exchange_t *slots[SENDER_PARALLEL_MAX];
int ended_pipe[2] = {-1, -1};

void *helper_main(void *p) {
    auto *x = static_cast<exchange_t *>(p);

    for (;;) {
        while (0 != sem_wait(&x->go))
            ;
        run_attempt(x);
        // what run_attempt noted is there for the sender before it learns of the end
        x->ended.store(true, std::memory_order_release);
        while (-1 == write(ended_pipe[1], &x->slot, 1) && EINTR == errno)
            ;
    }
    return NULL;
}

} // namespace

int send_attempt(kvn_thread_args_t *args) {
    auto *request = static_cast<sender_args_t *>(args->args);

    if (NULL == serial && !serial_unavailable && NULL == (serial = map_exchange()))
        serial_unavailable = true; // without the room a light worker needs, forked workers send
    if (NULL == serial || !light_possible(request) || 1 != kvn_thread_shares_memory())
        return kvn_thread_wait(kvn_thread_start(send_worker, args));

    // the worker keeps the sender's mask; signals that come while it runs wait for its end (a fatal one
    // does not), as the sender sleeps
    pthread_sigmask(SIG_SETMASK, NULL, &serial->mask);
    serial->args = args;
    run_attempt(serial);
    return attempt_outcome(serial);
}

int sender_light_parallel(const sender_args_t *first, int slots_count) {
    sigset_t all, old;

    if (!light_possible(first) || 1 != kvn_thread_shares_memory() || -1 == pipe2(ended_pipe, O_CLOEXEC))
        return FAIL;

    for (int i = 0; i < slots_count; i++) {
        if (NULL == (slots[i] = map_exchange()) || 0 != sem_init(&slots[i]->go, 0, 0))
            return FAIL;
        slots[i]->slot = static_cast<unsigned char>(i);
    }

    // the helpers take no signal: the sender's handlers run in its own thread, and each worker takes the
    // sender's mask again
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int ret = SUCCEED;
    for (int i = 0; i < slots_count && SUCCEED == ret; i++) {
        pthread_t helper;

        slots[i]->mask = old;
        if (0 != pthread_create(&helper, NULL, helper_main, slots[i]))
            ret = FAIL;
        else
            pthread_detach(helper);
    }
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    return ret;
}

void sender_light_start(int slot, kvn_thread_args_t *args) {
    slots[slot]->args = args;
    slots[slot]->ended.store(false, std::memory_order_relaxed);
    sem_post(&slots[slot]->go);
}

int sender_light_next(int block, int *slot, int *status) {
    unsigned char index;
    ssize_t n;

    if (0 == block) {
        struct pollfd pfd = {ended_pipe[0], POLLIN, 0};
        int ready;

        while (-1 == (ready = poll(&pfd, 1, 0)) && EINTR == errno)
            ;
        if (0 == ready)
            return 0;
        if (-1 == ready)
            return -1;
    }
    while (-1 == (n = read(ended_pipe[0], &index, 1)) && EINTR == errno)
        ;
    if (1 != n || SENDER_PARALLEL_MAX <= index || NULL == slots[index])
        return -1;

    if (!slots[index]->ended.load(std::memory_order_acquire))
        return -1;
    *slot = index;
    *status = attempt_outcome(slots[index]);
    return 1;
}
