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
/* end of address and list matching */

/* Code names. */
/* end of code names */

/* The sender's input-line token reader. */
/* end of the sender's input-line token reader */
