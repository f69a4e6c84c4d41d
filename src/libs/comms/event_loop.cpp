// The event-loop core: epoll over the descriptors of a program's connections, and their deadlines in a
// binary heap, so that the earliest is always known and a deadline can move either way in log time.
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "comms.h"

namespace {

bool earlier(const kvn_deadline_t *a, const kvn_deadline_t *b) {
    return a->at < b->at;
}

void place(kvn_loop_t *loop, int i, kvn_deadline_t *d) {
    loop->heap[i] = d;
    d->index = i;
}

void sift_up(kvn_loop_t *loop, int i) {
    kvn_deadline_t *d = loop->heap[i];

    while (0 < i) {
        int parent = (i - 1) / 2;
        if (!earlier(d, loop->heap[parent]))
            break;
        place(loop, i, loop->heap[parent]);
        i = parent;
    }
    place(loop, i, d);
}

void sift_down(kvn_loop_t *loop, int i) {
    kvn_deadline_t *d = loop->heap[i];

    for (;;) {
        int child = 2 * i + 1;
        if (child >= loop->count)
            break;
        if (child + 1 < loop->count && earlier(loop->heap[child + 1], loop->heap[child]))
            child++;
        if (!earlier(loop->heap[child], d))
            break;
        place(loop, i, loop->heap[child]);
        i = child;
    }
    place(loop, i, d);
}

int control(kvn_loop_t *loop, int op, int fd, unsigned int events, uint64_t tag) {
    struct epoll_event ev;

    std::memset(&ev, 0, sizeof(ev));
    ev.events = events;
    ev.data.u64 = tag;
    return 0 == epoll_ctl(loop->epfd, op, fd, &ev) ? SUCCEED : FAIL;
}

} // namespace

int kvn_loop_init(kvn_loop_t *loop) {
    std::memset(loop, 0, sizeof(*loop));
    if (-1 == (loop->epfd = epoll_create1(EPOLL_CLOEXEC))) {
        kvn_tcp_set_error("cannot create the event loop: %s", strerror_from_system(errno));
        return FAIL;
    }
    return SUCCEED;
}

void kvn_loop_free(kvn_loop_t *loop) {
    if (-1 != loop->epfd)
        close(loop->epfd);
    loop->epfd = -1;
    for (int i = 0; i < loop->count; i++)
        loop->heap[i]->index = -1;
    kvn_free(loop->heap);
    loop->count = loop->alloc = 0;
}

int kvn_loop_add(kvn_loop_t *loop, int fd, unsigned int events, uint64_t tag) {
    return control(loop, EPOLL_CTL_ADD, fd, events, tag);
}

int kvn_loop_mod(kvn_loop_t *loop, int fd, unsigned int events, uint64_t tag) {
    return control(loop, EPOLL_CTL_MOD, fd, events, tag);
}

void kvn_loop_del(kvn_loop_t *loop, int fd) {
    (void)epoll_ctl(loop->epfd, EPOLL_CTL_DEL, fd, NULL);
}

void kvn_deadline_init(kvn_deadline_t *d, void *owner) {
    d->at = 0.0;
    d->index = -1;
    d->owner = owner;
}

void kvn_loop_set_deadline(kvn_loop_t *loop, kvn_deadline_t *d, double at) {
    if (-1 == d->index) {
        if (loop->count == loop->alloc) {
            loop->alloc = 0 == loop->alloc ? 16 : 2 * loop->alloc;
            loop->heap = static_cast<kvn_deadline_t **>(
                kvn_realloc(loop->heap, static_cast<size_t>(loop->alloc) * sizeof(*loop->heap)));
        }
        d->at = at;
        place(loop, loop->count++, d);
        sift_up(loop, d->index);
        return;
    }
    kvn_assert(loop->heap[d->index] == d);
    bool sooner = at < d->at;
    d->at = at;
    if (sooner)
        sift_up(loop, d->index);
    else
        sift_down(loop, d->index);
}

void kvn_loop_cancel_deadline(kvn_loop_t *loop, kvn_deadline_t *d) {
    if (-1 == d->index)
        return;
    kvn_assert(loop->heap[d->index] == d);
    int i = d->index;
    kvn_deadline_t *last = loop->heap[--loop->count];
    d->index = -1;
    if (i == loop->count)
        return;
    place(loop, i, last);
    sift_up(loop, i);
    sift_down(loop, last->index);
}

kvn_deadline_t *kvn_loop_first_deadline(const kvn_loop_t *loop) {
    return 0 != loop->count ? loop->heap[0] : NULL;
}

kvn_deadline_t *kvn_loop_pop_expired(kvn_loop_t *loop, double now) {
    kvn_deadline_t *d = kvn_loop_first_deadline(loop);

    if (NULL == d || d->at > now)
        return NULL;
    kvn_loop_cancel_deadline(loop, d);
    return d;
}

int kvn_loop_wait(kvn_loop_t *loop, struct epoll_event *events, int max, double until, const sigset_t *mask) {
    const kvn_deadline_t *first = kvn_loop_first_deadline(loop);
    int timeout_ms = -1;

    if (NULL != first && (0 > until || first->at < until))
        until = first->at;
    if (0 <= until) {
        // rounded up, so that the wait never ends just before the time and spins
        double left = std::ceil((until - kvn_monotonic()) * 1000.0);
        timeout_ms = 0 >= left ? 0 : (left > 3600000.0 ? 3600000 : static_cast<int>(left));
    }
    return epoll_pwait(loop->epfd, events, max, timeout_ms, mask);
}
