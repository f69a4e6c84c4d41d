/* JSON writer (text built in place in a growing buffer) and reader (values read out of JSON text by
 * name, without building a tree). Not a general object model for JSON data. */
#pragma once

#include "common.h"

/* JSON writer. */
/* end of JSON writer */

/* JSON reader. */
/* end of JSON reader */
