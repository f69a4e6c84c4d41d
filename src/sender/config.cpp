// Settings from the configuration file named with -c. Not built yet: the file is not read.
#include "sender.h"

void sender_read_config(int *port) {
    (void)port;
}
