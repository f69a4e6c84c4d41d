/* Command-line option parser and the parameter=value configuration file parser. */
#pragma once

#include "common.h"

/* Command-line option parser. */
/* end of command-line option parser */

/* Configuration file parser. */
/* end of configuration file parser */
