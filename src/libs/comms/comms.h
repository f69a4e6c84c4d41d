/* Framed TCP connections over IPv4: the client side, the listener and peer admission. */
#pragma once

#include "common.h"

/* Framed TCP connection. */
/* end of framed TCP connection */

/* TCP listener and peer admission. */
/* end of TCP listener and peer admission */
