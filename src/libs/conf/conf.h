/* Command-line option parser and the parameter=value configuration file parser. */
#pragma once

#include "common.h"

/* Command-line option parser. One scan at a time: the state is process-wide; set kvn_optind to 0 to start
 * a new scan. The argument array's pointers are reordered in place so that non-options end up last. */
struct kvn_option {
    const char *name; /* long name without the dashes */
    int has_arg;      /* low four bits: 0 none, 1 required, 2 optional; 0x10 no abbreviation; 0x20 "=" only;
                       * 0x40 full name only, unseen by abbreviations (an option added to a table keeps the
                       * abbreviations of the others as they were) */
    int *flag;        /* NULL: return val; else store val there and return 0 */
    int val;
};

/* The has_arg bit of an option found by its full name only. */
#define KVN_OPTION_FULL_NAME 0x40

extern char *kvn_optarg;
extern int kvn_optind;
extern int kvn_opterr;
extern int kvn_optopt;

int kvn_getopt(int argc, char **argv, const char *optstring);
int kvn_getopt_long(int argc, char **argv, const char *optstring, const struct kvn_option *longopts,
                    int *longind);
/* end of command-line option parser */

/* Configuration file parser. */
/* Value types of a table entry: `variable` points to an int, a text pointer (NULL or a heap text), a
 * string array made with kvn_strarr_init, or a kvn_cfg_string_at_t. */
#define CFG_TYPE_INT 0
#define CFG_TYPE_STRING 1
#define CFG_TYPE_MULTISTRING 2
#define CFG_TYPE_STRING_AT 3

/* A text with the file and line it was read from (the last occurrence), for a value that the caller
 * judges after the reading and that its message must place as the parser's messages do. value and file
 * are NULL or heap texts that the caller releases; line is 0 until a value is read. */
struct kvn_cfg_string_at_t {
    char *value;
    char *file;
    int line;
};

/* One known parameter. The caller owns the table (ended by an entry whose `parameter` is NULL) and gives
 * every variable its default before the call. `min` and `max` bound an integer value; 0 means no bound. */
struct kvn_cfg_param_t {
    const char *parameter;
    void *variable;
    int type;
    int mandatory;
    int min;
    int max;
};

/* Reads the parameter=value file `cfg_file` and its inclusions into the table's variables. Bad lines and
 * values, unknown parameters when `strict` is 1, an unreadable file (the top one only when `optional` is
 * 0) and missing mandatory values end the process with status 1. Returns FAIL when an inclusion failed
 * (the values read until then stay stored), SUCCEED otherwise. A NULL `cfg_file` only runs the mandatory
 * test. */
int parse_cfg_file(const char *cfg_file, const kvn_cfg_param_t *cfg, int optional, int strict);

/* The same reading for callers that must outlive a bad file: where parse_cfg_file ends the process, this
 * returns KVN_CFG_FATAL instead, after the message and with every file and directory of the tree closed;
 * the values read until then stay stored. */
#define KVN_CFG_FATAL 1
int kvn_cfg_parse(const char *cfg_file, const kvn_cfg_param_t *cfg, int optional, int strict);

/* A setting that cannot work, from a file or the command line: prints the error line and ends the process
 * with the configuration status 1, as parse_cfg_file does for a bad file. */
KVN_NORETURN void kvn_cfg_fatal(const char *fmt, ...) KVN_PRINTF(1, 2);
/* end of configuration file parser */
