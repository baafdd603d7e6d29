/* Compiled as C99 and as C89: the public header is C-clean and its types are usable. */
#include <stdio.h>

#include "tavolib.h"

static void on_connected(void *h, void *ctx, uint64_t value) { (void)h; (void)ctx; (void)value; }

int main(void) {
    client_callbacks_t cbs = {0};
    cbs.on_connected = on_connected;
    if (sizeof(cbs) != 21 * sizeof(void *)) {
        fprintf(stderr, "client_callbacks_t must hold 21 slots\n");
        return 1;
    }
    return (TAVO_ERR_SEND == -14 && TAVO_REASON_DROPPED == -11) ? 0 : 1;
}
