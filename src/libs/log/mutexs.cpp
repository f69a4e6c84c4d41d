// SPDX-License-Identifier: MIT
/* Locks between processes: one System V semaphore set keyed by the configuration file, its creation or
 * attachment, and the take and release of single semaphores with undo on process death. */
#include "log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

constexpr int attach_tries = 20;
constexpr int recreate_attempts = 10;
constexpr int recreate_pause_after = 5;

/* Known from the first successful create; forgotten again when the last handle removes the set, so
 * that a later create makes a new one instead of operating on a removed identifier. */
int sem_id = -1;
/* Live handles of this process (copies inherited by children count in the child). */
unsigned int live_handles = 0;
/* The process that created or attached the set; only it removes the set. A forked child's handles are
 * copies of its parent's, and the parent and every sibling go on using the set after the child is done. */
pid_t set_owner = -1;

union semun_arg {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int semop_retry(int id, sembuf *op) {
    int rc;
    while (-1 == (rc = semop(id, op, 1)) && EINTR == errno)
        ;
    return rc;
}

void make_live(kvn_mutex_t *mutex, int lock_num) {
    mutex->lock_num = lock_num;
    /* A second create on a handle that is already live must not count it twice, or the set would
     * outlive the last destroy. */
    if (0 == mutex->live)
        live_handles++;
    mutex->live = 1;
}

/* Waits for the creator of a set made by another process to operate on it once. */
int wait_for_creator(int id, kvn_mutex_t *mutex, int lock_num) {
    for (int i = 0; i < attach_tries; i++) {
        struct semid_ds ds;
        semun_arg arg;
        arg.buf = &ds;
        if (-1 == semctl(id, 0, IPC_STAT, arg)) {
            kvn_error("semaphore [%i] error in semctl(IPC_STAT): %s", lock_num, kvn_strerror(errno));
            break;
        }
        if (0 != ds.sem_otime) {
            sem_id = id;
            set_owner = getpid();
            make_live(mutex, lock_num);
            return 1;
        }
        sleep(1);
    }
    kvn_error("semaphore [%i] not initialized", lock_num);
    return -1;
}

} // namespace

int kvn_mutex_create_ext(kvn_mutex_t *mutex, int lock_num, unsigned char forced) {
    kvn_assert(NULL != mutex && 0 <= lock_num && KVN_MUTEX_COUNT > lock_num);

    const char *path = NULL != CONFIG_FILE ? CONFIG_FILE : "";
    key_t key = ftok(path, KVN_MUTEX_PROJECT_ID);
    if (-1 == key) {
        kvn_error("cannot create IPC key for path '%s', try to create for path '.': %s", path,
                  kvn_strerror(errno));
        if (-1 == (key = ftok(".", KVN_MUTEX_PROJECT_ID))) {
            kvn_error("cannot create IPC key for path '.': %s", kvn_strerror(errno));
            return -1;
        }
    }

    int attempts = 0;
    while (-1 == sem_id) {
        int id = semget(key, KVN_MUTEX_COUNT, IPC_CREAT | IPC_EXCL | 0600);
        if (-1 != id) {
            sem_id = id;
            set_owner = getpid();
            break;
        }
        if (EEXIST != errno) {
            kvn_error("cannot create Semaphore: %s", kvn_strerror(errno));
            return -1;
        }

        /* A set with this key exists already; one that vanished before the attach is simply created. */
        id = semget(key, KVN_MUTEX_COUNT, 0600);
        if (-1 == id && ENOENT == errno)
            continue;
        if (1 != forced)
            return wait_for_creator(id, mutex, lock_num);

        if (-1 == semctl(id, 0, IPC_RMID)) {
            kvn_error("cannot recreate Ostrel semaphores for IPC key 0x%lx Semaphore ID %ld: %s",
                      static_cast<unsigned long>(key), static_cast<long>(id), kvn_strerror(errno));
            exit(255);
        }
        if (++attempts > recreate_attempts) {
            kvn_error("cannot recreate Ostrel semaphores for IPC key 0x%lx: too many attempts",
                      static_cast<unsigned long>(key));
            exit(255);
        }
        if (attempts > recreate_pause_after)
            sleep(1);
    }

    for (int i = 0; i < KVN_MUTEX_COUNT; i++) {
        semun_arg arg;
        arg.val = 1;
        if (-1 == semctl(sem_id, i, SETVAL, arg)) {
            kvn_error("semaphore [%i] error in semctl(SETVAL): %s", lock_num, kvn_strerror(errno));
            return -1;
        }
        /* One take and release marks the set as used; attaching processes wait for that. */
        sembuf ops[2] = {{static_cast<unsigned short>(i), -1, 0}, {static_cast<unsigned short>(i), 1, 0}};
        semop(sem_id, ops, 2);
    }

    make_live(mutex, lock_num);
    return 1;
}

void __kvn_mutex_lock(const char *file, int line, kvn_mutex_t *mutex) {
    if (0 == mutex->live)
        return;
    sembuf op = {static_cast<unsigned short>(mutex->lock_num), -1, SEM_UNDO};
    if (-1 == semop_retry(sem_id, &op)) {
        kvn_error("[file:'%s',line:%d] lock failed: %s", file, line, kvn_strerror(errno));
        exit(255);
    }
}

void __kvn_mutex_unlock(const char *file, int line, kvn_mutex_t *mutex) {
    if (0 == mutex->live)
        return;
    sembuf op = {static_cast<unsigned short>(mutex->lock_num), 1, SEM_UNDO};
    if (-1 == semop_retry(sem_id, &op)) {
        kvn_error("[file:'%s',line:%d] unlock failed: %s", file, line, kvn_strerror(errno));
        exit(255);
    }
}

int kvn_mutex_destroy(kvn_mutex_t *mutex) {
    /* Destroying a handle that is not live (twice, or never created) must not take the count down,
     * or the set would be removed under another live handle. */
    if (0 == mutex->live)
        return 1;
    mutex->live = 0;
    if (0 < live_handles && 0 == --live_handles && -1 != sem_id && getpid() == set_owner) {
        semctl(sem_id, 0, IPC_RMID);
        sem_id = -1;
    }
    return 1;
}
