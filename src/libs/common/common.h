// SPDX-License-Identifier: MIT
/* Common primitives of the ostrel library: result codes, allocation, the clock, formatting and strings,
 * numbers, item keys, encodings and code names. The library starts no threads; the static buffers that some
 * calls return are overwritten by the next call, so each is for one thread at a time (the error texts of
 * the transport and JSON modules and the system error text are one for each thread). */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>

/* Result codes. Constants, not macros, so that they live beside the function-like SUCCEED() and FAIL() of
 * test frameworks in one translation unit. */
inline constexpr int SUCCEED = 0;
inline constexpr int FAIL = -1;
inline constexpr int NOTSUPPORTED = -2;
inline constexpr int NETWORK_ERROR = -3;
inline constexpr int TIMEOUT_ERROR = -4;
inline constexpr int AGENT_ERROR = -5;
inline constexpr int GATEWAY_ERROR = -6;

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
/* Called once when memory has run out, after the message and before the exit with 255, in the process
 * and thread that ran out: a program that must not lose what it holds writes it out there. The hook
 * cannot allocate (it may only use what it set aside before); NULL, the default, calls none. */
typedef void (*kvn_out_of_memory_hook_t)(void);
void kvn_set_out_of_memory_hook(kvn_out_of_memory_hook_t hook);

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
/* Seconds on the monotonic clock, for measuring waits: it keeps no reading (nothing a forked child copies).
 */
double kvn_monotonic(void);
void __kvn_kvn_setproctitle(const char *fmt, ...) KVN_PRINTF(1, 2);
#define kvn_setproctitle __kvn_kvn_setproctitle

/* Error lines on standard error, whatever the log settings, and system error texts. */
void __kvn_kvn_error(const char *fmt, ...) KVN_PRINTF(1, 2);
#define kvn_error __kvn_kvn_error
const char *kvn_strerror(int errnum);
const char *strerror_from_system(unsigned long error);
/* The same for errno, an int. */
inline const char *strerror_from_system(int error) {
    return strerror_from_system(static_cast<unsigned long>(error));
}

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
/* The first of the bytes from p up to end that is a or b, or end when none is. */
const char *kvn_find_either(const char *p, const char *end, char a, char b);

/* NULL-terminated arrays of owned texts. */
void kvn_strarr_init(char ***arr);
void kvn_strarr_add(char ***arr, const char *entry);
void kvn_strarr_free(char **arr);

/* Unsigned numbers and hexadecimal digits. */
int is_uint64_n(const char *str, size_t n, uint64_t *value);
/* A number with one optional suffix letter of `suffixes` (K M G T s m h d w multiply); FAIL also when the
 * product does not fit 64 bits. */
int str2uint64(const char *str, const char *suffixes, uint64_t *value);
/* Multiplier of a unit suffix: K, M, G, T (powers of 1024), s, m, h, d, w (seconds); 1 for any other. */
uint64_t kvn_suffix_factor(char c);
char kvn_num2hex(unsigned char c);
unsigned char kvn_hex2num(char c);

/* Number parsing and validation. */
/* Validators of number texts: they change nothing, write a result only on SUCCEED, and accept a NULL
 * result pointer. A space is the space character only. */
int is_double(const char *str);
int is_double_suffix(const char *str);
int is_uint(const char *str);
int is_uint_suffix(const char *str, uint32_t *value);
int is_int_prefix(const char *str);
int is_ushort(const char *str, uint16_t *value);
int is_boolean(const char *str, uint64_t *value);
int is_uoct(const char *str);
int is_uhex(const char *str);
int is_hex_string(const char *str);
/* The leading number of str (as atof reads it) times the multiplier of its last character (K, M, G, T,
 * s, m, h, d, w); the text is not validated. */
double str2double(const char *str);
/* end of number parsing and validation */

/* Item keys, host names and parameters. */
/* Character classes (ASCII only; bytes above 0x7F belong to none): SUCCEED or FAIL. */
int is_hostname_char(char c);
int is_key_char(char c);
int is_function_char(char c);
int is_macro_char(char c);
int is_time_function(const char *name);
int kvn_check_hostname(const char *name);
void make_hostname(char *host);

/* Scanners over an expression: *exp is the reading position, moved past what was scanned on SUCCEED and
 * left at the offending character on FAIL. The input text is never changed. Copies are new heap texts
 * that the caller releases with free(). */
int parse_host(char **exp, char **host);
int parse_key(char **exp, char **key);
int parse_function(char **exp, char **func, char **params);
int parse_host_key(const char *exp, char **host, char **key);

/* Parameter lists (the text between the brackets of a key). num counts from 1. get_param and
 * get_key_param return 0 when the parameter was delivered into buf (size bytes with the NUL), else 1;
 * num_param and num_key_param return 0 for an invalid list. get_param_dyn returns a heap copy or NULL.
 * remove_param works in place; removing the last parameter keeps the comma before it ("a,b" -> "a,"). */
int num_param(const char *list);
int get_param(const char *list, int num, char *buf, size_t size);
char *get_param_dyn(const char *list, int num);
void remove_param(char *list, int num);
int get_key_param(const char *key, int num, char *buf, size_t size);
int num_key_param(const char *key);

/* Cuts the field at *line up to separator into *output (a kvn_realloc'ed buffer of *olen bytes, grown as
 * needed) and returns its length; *line moves past the separator, or becomes NULL after the last field. */
size_t kvn_get_next_field(const char **line, char **output, size_t *olen, char separator);
int str_in_list(const char *list, const char *value, char delimiter);
/* end of item keys, host names and parameters */

/* Further string utilities. */
/* string_replace returns a new heap text (free() it); the others work in place on writable texts. */
char *string_replace(const char *str, const char *sub_str1, const char *sub_str2);
/* Replaces characters l to *r (inclusive) of the heap text *data with value; *r becomes the index of
 * the last character of value (l - 1 when value is empty). */
void kvn_replace_string(char **data, size_t l, size_t *r, const char *value);
void del_zeroes(char *str);
void kvn_remove_chars(char *str, const char *token);
/* Sign normalisation of an expression; the buffer must hold one more byte per minus after a digit. */
void compress_signs(char *str);
void rtrim_spaces(char *str);
void ltrim_spaces(char *str);
void lrtrim_spaces(char *str);
const char *kvn_strcasestr(const char *haystack, const char *needle);
inline char *kvn_strcasestr(char *haystack, const char *needle) {
    return const_cast<char *>(kvn_strcasestr(static_cast<const char *>(haystack), needle));
}
/* Index of the first difference; (size_t)-1 when the texts are equal. */
size_t kvn_mismatch(const char *s1, const char *s2);
int starts_with(const char *str, const char *prefix);
int cmp_key_id(const char *key_1, const char *key_2);
void kvn_strlower(char *str);
void kvn_strupper(char *str);
/* A copy of text that is safe to print on a terminal or in a one-line log, a new heap text (free() it):
 * control characters (below 0x20, and 0x7F) become \n, \r, \t or \xHH; every other byte, UTF-8
 * sequences included, stays as it is. */
char *kvn_escape_controls(const char *text);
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
/* Hexadecimal: two lower-case digits per byte. kvn_binary2hex grows *output (of size *olen) to 2 x ilen + 1
 * when needed and returns 2 x ilen; kvn_hex2binary converts digit pairs in place, drops an unpaired last
 * digit, terminates the bytes and returns their number. */
size_t kvn_binary2hex(const unsigned char *input, size_t ilen, char **output, size_t *olen);
size_t kvn_hex2binary(char *io);

/* Backslash escaping of the characters listed in charlist; the new text is the caller's to free. */
size_t kvn_get_escape_string_len(const char *src, const char *charlist);
char *kvn_dyn_escape_string(const char *src, const char *charlist);

/* Character sets and UTF-8. convert_to_utf8, kvn_replace_utf8 and str_linefeed return new texts that the
 * caller frees; convert_to_utf8 writes U+FFFD for every input byte it cannot convert and goes on after it;
 * kvn_replace_utf8 returns NULL for a text that is not made of whole sequences. kvn_replace_invalid_utf8
 * repairs in place and never lengthens the text. */
char *convert_to_utf8(const char *in, size_t in_size, const char *encoding);
size_t kvn_strlen_utf8(const char *text);
size_t kvn_utf8_char_len(const char *text);
size_t kvn_strlen_utf8_n(const char *text, size_t utf8_maxlen);
char *kvn_replace_utf8(const char *text);
void kvn_replace_invalid_utf8(char *text);
int is_ascii_string(const char *str);

/* Line endings: dos2unix works in place; str_linefeed inserts delim ("\n" when NULL) after every maxline
 * characters except after the last chunk. */
void dos2unix(char *str);
char *str_linefeed(const char *src, size_t maxline, const char *delim);

/* Base64 (standard alphabet, padded, no line breaks). str_base64_encode writes at most 16380 characters
 * (12285 input bytes) and a NUL, nothing at all for in_size 0; str_base64_encode_dyn encodes any size into a
 * new text at *p_b64str (NULL on entry). str_base64_decode skips foreign characters, writes at most maxsize
 * bytes without a terminator and stores their number in *p_out_size. */
void str_base64_encode(const char *p_str, char *p_b64str, size_t in_size);
void str_base64_encode_dyn(const char *p_str, char **p_b64str, size_t in_size);
void str_base64_decode(const char *p_b64str, char *p_str, size_t maxsize, size_t *p_out_size);
/* end of text encodings */

/* Tagged request fields. */
/* The value between "<tag>" and the first "</tag>" of a text. *data (NULL on entry) is set to a process-wide
 * static area, overwritten by the next extraction, or for values of 16384 characters and more to a heap
 * block; xml_free_data_dyn tells the two apart and sets *data to NULL. Neither the text nor the tag may lie
 * in the static area. */
int xml_get_data_dyn(const char *xml, const char *tag, char **data);
void xml_free_data_dyn(char **data);

/* Decodes the Base64 fields of a tagged request into the given buffers (each of non-zero size, cut to the
 * size and terminated); FAIL when host, key or data is missing, the others being filled all the same. */
int comms_parse_response(const char *xml, char *host, size_t host_len, char *key, size_t key_len, char *data,
                         size_t data_len, char *lastlogsize, size_t lastlogsize_len, char *timestamp,
                         size_t timestamp_len, char *source, size_t source_len, char *severity,
                         size_t severity_len);
/* end of tagged request fields */

/* Address and list matching. */
/* is_ip4: the dotted IPv4 form (no range test). is_ip: that form, or an IPv6 address as the system reads
 * it (also with a %scope). */
int is_ip4(const char *ip);
int is_ip(const char *ip);
/* Writes the eight four-digit groups of an IPv6 address, cut to str_len. */
int expand_ipv6(const char *ip, char *str, size_t str_len);
/* Lists are comma-separated items, "a.b.c.d" or "a.b.c.d-e" for addresses, "n" or "n-m" for numbers; the
 * list is only read. */
int ip_in_list(const char *list, const char *ip);
int int_in_list(const char *list, int value);
int uint64_in_list(const char *list, uint64_t value);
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

/* The sender's input-line token reader and writer. */
/* Reads one token (plain up to the next blank, or double-quoted with the escapes \", \\ and \n) of text
 * into buffer (at most size - 1 characters, the rest of a longer token is dropped) and returns where
 * the next token starts; NULL for an unclosed quote or a closing quote followed by a non-blank, and
 * then the buffer holds no defined token. size must be at least 1. */
const char *get_string(const char *text, char *buffer, size_t size);
/* The writing side of get_string: appends text to the growing buffer as one token that get_string reads
 * back unchanged, plain where it can be, else quoted with the fewest escapes (so never longer than any
 * other form of it). With value 1 it is the value column, which a plain value fills to the line end. An
 * empty text, and a value that ends in a carriage return or line feed, cannot be read back as they are. */
void put_string(char **str, size_t *alloc_len, size_t *offset, const char *text, int value);
/* end of the sender's input-line token reader and writer */
