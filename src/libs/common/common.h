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
/* Days are 1 (Monday) to 7 (Sunday) and times of day come from the local time. A period list is
 * "d1-d2,hh:mm-hh:mm" or "d,hh:mm-hh:mm" entries joined by ';'; flexible intervals are "seconds/period"
 * entries joined by ';'. The three formatters return their own static buffer, overwritten by their next call.
 */
int check_time_period(const char *period, time_t now);
time_t calculate_item_nextcheck(uint64_t interfaceid, uint64_t itemid, int item_type, int delay,
                                const char *flex_intervals, time_t now, int *effective_delay);
time_t calculate_proxy_nextcheck(uint64_t hostid, unsigned int delay, time_t now);
int calculate_sleeptime(int nextcheck, int max_sleeptime);
const char *kvn_age2str(int age);
const char *kvn_date2str(time_t date);
const char *kvn_time2str(time_t time);
/* end of time periods and check scheduling */

/* Sorted identifier arrays. */
/* An array is (values, alloc, num): num elements in ascending unsigned order, no value twice, memory for
 * alloc elements from kvn_realloc, released by the caller with free. get_nearestindex searches any array of
 * records whose first eight bytes hold the key: the index of the key, or where it would be inserted. */
int get_nearestindex(const void *p, size_t sz, int num, uint64_t id);
int uint64_array_add(uint64_t **values, int *alloc, int *num, uint64_t value, int alloc_step);
void uint64_array_merge(uint64_t **values, int *alloc, int *num, const uint64_t *value, int value_num,
                        int alloc_step);
int uint64_array_exists(const uint64_t *values, int num, uint64_t value);
void uint64_array_remove(uint64_t *values, int *num, const uint64_t *rm_values, int rm_num);
void uint64_array_remove_both(uint64_t *values, int *num, uint64_t *rm_values, int *rm_num);
/* end of sorted identifier arrays */

/* Text encodings. */
/* end of text encodings */

/* Tagged request fields. */
/* end of tagged request fields */

/* Address and list matching. */
/* end of address and list matching */

/* Code names. */
/* Each name function returns a constant text, never NULL and never to be freed; codes outside a table
 * give "unknown" unless the table says otherwise. */
const char *kvn_result_string(int result);
const char *kvn_item_value_type_string(unsigned int value_type);
const char *kvn_item_data_type_string(unsigned int data_type);
const char *kvn_interface_type_string(unsigned int type);
const char *kvn_host_type_string(unsigned int item_type);
const char *kvn_permission_string(int perm);
const char *kvn_item_logtype_string(unsigned int logtype);
const char *kvn_dservice_type_string(unsigned int service);
const char *kvn_nodetype_string(unsigned char nodetype);
const char *kvn_alert_type_string(unsigned char type);
const char *kvn_alert_status_string(unsigned char type, unsigned char status);
const char *kvn_escalation_status_string(unsigned char status);

/* The interface type that serves an item type (only the low 8 bits of the type count; 0 = none, 255 = any),
 * and the order in which interface types are preferred: agent, SNMP, JMX, IPMI. */
unsigned char get_interface_type_by_item_type(unsigned char type);
extern const int32_t INTERFACE_TYPE_PRIORITY[4];
/* end of code names */

/* The sender's input-line token reader. */
/* end of the sender's input-line token reader */
