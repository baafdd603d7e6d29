/*
 * An out-of-tree program built against an installed tavolib: starts the
 * library and prints its version; given a device address, user and password
 * it also connects, logs in, opens a live stream and waits (at most 20 s)
 * for one frame.
 *
 *   consumer [IP PORT USER PASSWORD]
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tavolib.h>

/* Guards frames and gone, which the callbacks write and receive_a_frame reads; changed is
   broadcast after each write. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int frames = 0;
/* Set once and not cleared again, so a link that ends before the wait begins still stops it at the
   first test. */
static int gone = 0;

/* Writing the flag under the lock closes the gap between the waiter's test and its sleep: a
   broadcast there would otherwise be lost and the wait would run to its deadline. */
static void on_disconnected(void *h, void *ctx, int32_t reason) {
    (void)h, (void)ctx, (void)reason;
    pthread_mutex_lock(&lock);
    gone = 1;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Only the arrival counts, so the payload and its description are left unread. */
static void on_live_frame(void *h, void *ctx, uint32_t frame_type, const uint8_t *data,
                          uint64_t size, uint32_t channel, uint64_t time_stamp, uint32_t width,
                          uint32_t height, uint32_t sample_rate, uint32_t sample_width,
                          uint32_t channels, const char *codec) {
    (void)h, (void)ctx, (void)frame_type, (void)data, (void)size, (void)channel;
    (void)time_stamp, (void)width, (void)height, (void)sample_rate, (void)sample_width;
    (void)channels, (void)codec;
    pthread_mutex_lock(&lock);
    frames++;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&lock);
}

/* Slots the library requires; this program has nothing to do in them. */
static void on_connected(void *h, void *ctx, uint64_t value) {
    (void)h, (void)ctx, (void)value;
}
static void on_login(void *h, void *ctx, int32_t result) {
    (void)h, (void)ctx, (void)result;
}
static void on_open_stream(void *h, void *ctx, uint32_t channel, uint32_t stream, int32_t result,
                           const uint8_t *extra) {
    (void)h, (void)ctx, (void)channel, (void)stream, (void)result, (void)extra;
}
static void on_close_stream(void *h, void *ctx, uint32_t channel, uint32_t stream,
                            int32_t result) {
    (void)h, (void)ctx, (void)channel, (void)stream, (void)result;
}
static void on_replay_frame(void *h, void *ctx, uint32_t frame_type, const uint8_t *data,
                            uint64_t size, uint32_t channel, uint64_t time_stamp, uint32_t width,
                            uint32_t height, uint32_t sample_rate, uint32_t sample_width,
                            uint32_t channels, uint32_t reserved, const char *codec) {
    (void)h, (void)ctx, (void)frame_type, (void)data, (void)size, (void)channel;
    (void)time_stamp, (void)width, (void)height, (void)sample_rate, (void)sample_width;
    (void)channels, (void)reserved, (void)codec;
}
static void on_remote_setup(void *h, void *ctx, const char *text, uint32_t len) {
    (void)h, (void)ctx, (void)text, (void)len;
}
static void on_vcon_data(void *h, void *ctx, uint32_t channel, const uint8_t *data,
                         uint64_t size) {
    (void)h, (void)ctx, (void)channel, (void)data, (void)size;
}

/* Returns 0 once a frame has been counted and 1 for any failure, so the result can serve as the
   exit status. */
static int receive_a_frame(const char *ip, unsigned port, const char *user, const char *password) {
    struct timespec deadline;
    void *h = tavo_create(NULL);
    int rc, got;
    if (h == NULL) return fprintf(stderr, "tavo_create failed\n"), 1;
    /* Each step runs only if the one before returned 0, and rc keeps the first failure. A failed
       step falls through to tavo_close instead of returning, so the handle is released on that
       path too. */
    if ((rc = tavo_connect(h, NULL, ip, port)) != 0) {
        fprintf(stderr, "tavo_connect: %d\n", rc);
    } else if ((rc = tavo_login(h, user, password)) != 0) {
        fprintf(stderr, "tavo_login: %d\n", rc);
    } else if ((rc = tavo_open_stream(h, 0, 0)) != 0) {
        fprintf(stderr, "tavo_open_stream: %d\n", rc);
    }
    if (rc == 0) {
        /* A condition variable with default attributes measures its timeout on CLOCK_REALTIME, so
           the deadline must come from the same clock. It is absolute: waking early and waiting
           again does not extend the 20 s. */
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 20;
        pthread_mutex_lock(&lock);
        /* Ends on a frame, on a disconnect, or when the timed wait returns non-zero, as it does at
           the deadline. A wake-up with neither field set just waits again. */
        while (frames == 0 && !gone && pthread_cond_timedwait(&changed, &lock, &deadline) == 0) {
        }
        /* Copied under the lock, so the message and the result below agree. A frame followed by a
           disconnect still succeeds: frames 1 and gone 1 give rc 0. */
        got = frames;
        pthread_mutex_unlock(&lock);
        if (got == 0) fprintf(stderr, "no frame arrived\n");
        rc = got > 0 ? 0 : 1;
    }
    /* Called with the lock released: closing a connected handle runs on_disconnected, which takes
       that lock. */
    tavo_close(h);
    return rc == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
    client_callbacks_t cb;
    int rc = 0;
    /* The structure is on the stack, so slots not assigned below would hold garbage; zeroing makes
       them NULL. */
    memset(&cb, 0, sizeof cb);
    cb.on_connected = on_connected;
    cb.on_disconnected = on_disconnected;
    cb.on_login = on_login;
    cb.on_open_stream = on_open_stream;
    cb.on_close_stream = on_close_stream;
    cb.on_live_frame = on_live_frame;
    cb.on_replay_frame = on_replay_frame;
    cb.on_remote_setup = on_remote_setup;
    cb.on_vcon_data = on_vcon_data;
    /* Checked before tavo_init, so a usage error leaves nothing to shut down. Three arguments, for
       example, give argc 4 and exit status 2. */
    if (argc != 1 && argc != 5) return fprintf(stderr, "usage: consumer [IP PORT USER PASSWORD]\n"), 2;
    if (tavo_init(&cb) != 0) return fprintf(stderr, "tavo_init failed\n"), 1;
    printf("tavolib %s\n", tavo_get_version());
    if (argc == 5) {
        rc = receive_a_frame(argv[1], (unsigned)strtoul(argv[2], NULL, 10), argv[3], argv[4]);
        if (rc == 0) printf("received a frame\n");
    }
    /* Reached after a failed stream attempt as well. A failing shut-down gives status 1 even if a
       frame was received. */
    if (tavo_exit() != 0) return fprintf(stderr, "tavo_exit failed\n"), 1;
    return rc;
}
