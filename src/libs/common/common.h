/* Common primitives of the ostrel library: result codes, allocation, the clock, formatting and strings,
 * numbers, item keys, encodings and code names. Everything here is for single-threaded processes; the
 * static buffers that some calls return are overwritten by the next call. */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

/* Result codes. */
#define SUCCEED 0
#define FAIL (-1)
#define NOTSUPPORTED (-2)
#define NETWORK_ERROR (-3)
#define TIMEOUT_ERROR (-4)
#define AGENT_ERROR (-5)
#define GATEWAY_ERROR (-6)

#define ARRSIZE(a) (sizeof(a) / sizeof(*(a)))

#define KVN_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#define KVN_NORETURN [[noreturn]]

/* Programming errors: an always-on assertion that prints the failed condition and aborts. */
KVN_NORETURN void kvn_assert_fail(const char *text, const char *file, int line);
#define kvn_assert(expr)                                                                                     \
    ((expr) ? static_cast<void>(0) : kvn_assert_fail(#expr, kvn_file_name(__FILE__), __LINE__))

/* The source file name without its directory, for messages that name the caller. */
constexpr const char *kvn_file_name(const char *path) {
    const char *name = path;
    for (const char *p = path; *p != '\0'; p++)
        if (*p == '/' || *p == '\\')
            name = p + 1;
    return name;
}

/* Process-wide settings shared by the programs of the system. */
extern const char *progname;
extern char *CONFIG_FILE;
extern int CONFIG_LOG_FILE_SIZE;
extern unsigned short OSTREL_SERVER_PORT;

/* Allocation: never returns NULL; retries, then logs the caller's file and line and exits with 255.
 * `old` is the receiving variable's current value. */
void *kvn_malloc2(const char *file, int line, void *old, size_t size);
void *kvn_calloc2(const char *file, int line, void *old, size_t nmemb, size_t size);
void *kvn_realloc2(const char *file, int line, void *old, size_t size);
char *kvn_strdup2(const char *file, int line, char *old, const char *str);

#define kvn_malloc(old, size) kvn_malloc2(kvn_file_name(__FILE__), __LINE__, old, size)
#define kvn_calloc(old, nmemb, size) kvn_calloc2(kvn_file_name(__FILE__), __LINE__, old, nmemb, size)
#define kvn_realloc(old, size) kvn_realloc2(kvn_file_name(__FILE__), __LINE__, old, size)
#define kvn_strdup(old, str) kvn_strdup2(kvn_file_name(__FILE__), __LINE__, old, str)
#define kvn_free(ptr)                                                                                        \
    do {                                                                                                     \
        std::free(ptr);                                                                                      \
        (ptr) = NULL;                                                                                        \
    } while (0)

/* Program name, identifiers and the clock. */
const char *get_program_name(const char *path);
int get_nodeid_by_id(uint64_t id);

struct kvn_timespec_t {
    int64_t sec; /* seconds since the Unix epoch */
    int ns;      /* 0 to 999,999,999 */
};

void kvn_timespec(kvn_timespec_t *ts);
double kvn_time(void);
double kvn_current_time(void);
void __kvn_kvn_setproctitle(const char *fmt, ...) KVN_PRINTF(1, 2);
#define kvn_setproctitle __kvn_kvn_setproctitle

/* Error lines on standard error, whatever the log settings, and system error texts. */
void __kvn_kvn_error(const char *fmt, ...) KVN_PRINTF(1, 2);
#define kvn_error __kvn_kvn_error
const char *kvn_strerror(int errnum);
const char *strerror_from_system(unsigned long error);

/* Formatting into fixed buffers, growing buffers (text, alloc_len, offset) and new heap texts. */
size_t kvn_vsnprintf(char *str, size_t count, const char *fmt, va_list args) KVN_PRINTF(3, 0);
size_t __kvn_kvn_snprintf(char *str, size_t count, const char *fmt, ...) KVN_PRINTF(3, 4);
#define kvn_snprintf __kvn_kvn_snprintf
void __kvn_kvn_snprintf_alloc(char **str, size_t *alloc_len, size_t *offset, const char *fmt, ...)
    KVN_PRINTF(4, 5);
#define kvn_snprintf_alloc __kvn_kvn_snprintf_alloc
char *kvn_dvsprintf(char *old, const char *fmt, va_list args) KVN_PRINTF(2, 0);
char *__kvn_kvn_dsprintf(char *old, const char *fmt, ...) KVN_PRINTF(2, 3);
#define kvn_dsprintf __kvn_kvn_dsprintf
char *kvn_strdcat(char *dest, const char *src);
char *__kvn_kvn_strdcatf(char *dest, const char *fmt, ...) KVN_PRINTF(2, 3);
#define kvn_strdcatf __kvn_kvn_strdcatf

void kvn_strncpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src, size_t n);
void kvn_strcpy_alloc(char **str, size_t *alloc_len, size_t *offset, const char *src);
void kvn_chrcpy_alloc(char **str, size_t *alloc_len, size_t *offset, char c);

/* Bounded copy and trimming. */
size_t kvn_strlcpy(char *dst, const char *src, size_t siz);
size_t kvn_strlcat(char *dst, const char *src, size_t siz);
int kvn_rtrim(char *str, const char *charlist);
void kvn_ltrim(char *str, const char *charlist);

/* NULL-terminated arrays of owned texts. */
void kvn_strarr_init(char ***arr);
void kvn_strarr_add(char ***arr, const char *entry);
void kvn_strarr_free(char **arr);

/* Unsigned numbers and hexadecimal digits. */
int is_uint64_n(const char *str, size_t n, uint64_t *value);
int str2uint64(const char *str, const char *suffixes, uint64_t *value);
char kvn_num2hex(unsigned char c);
unsigned char kvn_hex2num(char c);

/* Number parsing and validation. */
/* end of number parsing and validation */

/* Item keys, host names and parameters. */
/* end of item keys, host names and parameters */

/* Further string utilities. */
/* end of further string utilities */

/* Time periods and check scheduling. */
/* end of time periods and check scheduling */

/* Sorted identifier arrays. */
/* end of sorted identifier arrays */

/* Text encodings. */
/* end of text encodings */

/* Tagged request fields. */
/* end of tagged request fields */

/* Address and list matching. */
/* end of address and list matching */

/* Code names. */
/* end of code names */

/* The sender's input-line token reader. */
/* end of the sender's input-line token reader */
