/* Command-line option parser and the parameter=value configuration file parser. */
#pragma once

#include "common.h"

/* Command-line option parser. One scan at a time: the state is process-wide; set kvn_optind to 0 to start
 * a new scan. The argument array's pointers are reordered in place so that non-options end up last. */
struct kvn_option {
    const char *name; /* long name without the dashes */
    int has_arg;      /* low four bits: 0 none, 1 required, 2 optional; 0x10 no abbreviation; 0x20 "=" only */
    int *flag;        /* NULL: return val; else store val there and return 0 */
    int val;
};

extern char *kvn_optarg;
extern int kvn_optind;
extern int kvn_opterr;
extern int kvn_optopt;

int kvn_getopt(int argc, char **argv, const char *optstring);
int kvn_getopt_long(int argc, char **argv, const char *optstring, const struct kvn_option *longopts,
                    int *longind);
/* end of command-line option parser */

/* Configuration file parser. */
/* end of configuration file parser */
