// SPDX-License-Identifier: MIT
// Process-wide settings shared by the programs of the system, with their built-in defaults.
#include "common.h"

const char *progname = NULL;
char *CONFIG_FILE = NULL;
int CONFIG_LOG_FILE_SIZE = 1;
unsigned short OSTREL_SERVER_PORT = 0;
