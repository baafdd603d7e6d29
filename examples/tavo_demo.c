/*
 * tavo-demo: connects to one device, logs in, opens a live stream and shows
 * a one-line live status while frames arrive.
 *
 *   tavo-demo --ip 127.0.0.1 --port 40000 --user admin --password secret
 *   tavo-demo --uid DEVICE-ID --p2p-server 127.0.0.1:40001 --user admin --password secret
 *
 * Exit code: 0 when frames arrived, 1 when none did, 2 for a usage error or
 * a failed start, connect, login or stream open.
 */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tavolib.h"

static volatile sig_atomic_t stop_requested = 0;
static int verbose = 0;

/* What the callbacks report; they run on the library's threads. */
static struct {
    pthread_mutex_t lock;
    uint64_t frames;
    uint64_t iframes;
    uint64_t audio_frames;
    uint64_t bytes;
    uint64_t last_size;
    uint32_t width;
    uint32_t height;
    char codec[16];
    int opened; /* 1 ok, -1 refused, 0 no answer yet */
    int32_t open_result;
    int closed;
    int disconnected;
    int32_t disconnect_reason;
} st = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0, 0};

static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void pause_ms(long ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&ts, NULL);
}

/* Library log lines go to standard error: errors always, the rest with
 * --verbose, so that they do not break the status line. */
static void log_hook(const char *line) {
    if (verbose || strstr(line, "ERROR") != NULL) fprintf(stderr, "%s\n", line);
}

static void cb_connected(void *h, void *ctx, uint64_t value) {
    (void)h;
    (void)ctx;
    if (verbose) fprintf(stderr, "connected (mode %llu)\n", (unsigned long long)value);
}

static void cb_disconnected(void *h, void *ctx, int32_t reason) {
    (void)h;
    (void)ctx;
    pthread_mutex_lock(&st.lock);
    st.disconnected = 1;
    st.disconnect_reason = reason;
    pthread_mutex_unlock(&st.lock);
}

static void cb_login(void *h, void *ctx, int32_t result) {
    (void)h;
    (void)ctx;
    if (verbose) fprintf(stderr, "login answer %d\n", result);
}

static void cb_open_stream(void *h, void *ctx, uint32_t channel, uint32_t stream, int32_t result,
                           const uint8_t *extra) {
    (void)h;
    (void)ctx;
    (void)extra;
    pthread_mutex_lock(&st.lock);
    st.opened = result == 0 ? 1 : -1;
    st.open_result = result;
    pthread_mutex_unlock(&st.lock);
    if (verbose) fprintf(stderr, "stream %u/%u open answer %d\n", channel, stream, result);
}

static void cb_close_stream(void *h, void *ctx, uint32_t channel, uint32_t stream, int32_t result) {
    (void)h;
    (void)ctx;
    pthread_mutex_lock(&st.lock);
    st.closed = 1;
    pthread_mutex_unlock(&st.lock);
    if (verbose) fprintf(stderr, "stream %u/%u close answer %d\n", channel, stream, result);
}

static void cb_live_frame(void *h, void *ctx, uint32_t frame_type, const uint8_t *data,
                          uint64_t size, uint32_t channel, uint64_t time_stamp, uint32_t width,
                          uint32_t height, uint32_t sample_rate, uint32_t sample_width,
                          uint32_t channels, const char *codec) {
    (void)h;
    (void)ctx;
    (void)data;
    (void)channel;
    (void)time_stamp;
    (void)sample_rate;
    (void)sample_width;
    (void)channels;
    pthread_mutex_lock(&st.lock);
    if (frame_type == TAVO_FRAME_VIDEO_I || frame_type == TAVO_FRAME_VIDEO_P) {
        st.frames++;
        if (frame_type == TAVO_FRAME_VIDEO_I) st.iframes++;
        st.bytes += size;
        st.last_size = size;
        st.width = width;
        st.height = height;
        if (codec != NULL) {
            strncpy(st.codec, codec, sizeof st.codec - 1);
            st.codec[sizeof st.codec - 1] = '\0';
        }
    } else if (frame_type == TAVO_FRAME_AUDIO) {
        st.audio_frames++;
        st.bytes += size;
    }
    pthread_mutex_unlock(&st.lock);
}

static void cb_replay_frame(void *h, void *ctx, uint32_t frame_type, const uint8_t *data,
                            uint64_t size, uint32_t channel, uint64_t time_stamp, uint32_t width,
                            uint32_t height, uint32_t sample_rate, uint32_t sample_width,
                            uint32_t channels, uint32_t reserved, const char *codec) {
    (void)h, (void)ctx, (void)frame_type, (void)data, (void)size, (void)channel;
    (void)time_stamp, (void)width, (void)height, (void)sample_rate, (void)sample_width;
    (void)channels, (void)reserved, (void)codec;
}

static void cb_vcon_data(void *h, void *ctx, uint32_t channel, const uint8_t *data, uint64_t size) {
    (void)h, (void)ctx, (void)channel, (void)data, (void)size;
}

static void cb_remote_setup(void *h, void *ctx, const char *text, uint32_t len) {
    (void)h, (void)ctx, (void)text, (void)len;
}

static void usage(FILE *out) {
    fprintf(out,
            "Usage: tavo-demo (--ip IP --port PORT | --uid UID --p2p-server IP:PORT)\n"
            "                 [--uid UID] --user NAME --password TEXT\n"
            "                 [--channel N] [--stream N] [--seconds N] [--verbose]\n"
            "Connects to a device, logs in, opens a live stream and shows frames per\n"
            "second, I frames, bytes and the last frame size until --seconds have passed\n"
            "(default 10; 0: until Ctrl-C).\n");
}

static int parse_uint(const char *text, unsigned long max, unsigned long *out) {
    char *end = NULL;
    unsigned long v;
    if (text == NULL || *text == '\0' || *text == '-') return -1;
    v = strtoul(text, &end, 10);
    if (*end != '\0' || v > max) return -1;
    *out = v;
    return 0;
}

static void print_status(double elapsed, double fps) {
    uint64_t frames, iframes, bytes, last;
    pthread_mutex_lock(&st.lock);
    frames = st.frames;
    iframes = st.iframes;
    bytes = st.bytes;
    last = st.last_size;
    pthread_mutex_unlock(&st.lock);
    printf("\r%6.1f s  %5.1f fps  frames %llu  I frames %llu  bytes %llu  last %llu B   ", elapsed,
           fps, (unsigned long long)frames, (unsigned long long)iframes, (unsigned long long)bytes,
           (unsigned long long)last);
    fflush(stdout);
}

int main(int argc, char **argv) {
    const char *ip = NULL, *uid = NULL, *p2p = NULL, *user = NULL, *password = NULL;
    unsigned long port = 0, channel = 0, stream = 0, seconds = 10;
    client_callbacks_t cb;
    struct sigaction sa;
    void *handle;
    int rc, i, exit_code;
    double start, last_tick, deadline;
    uint64_t last_frames = 0;
    double fps = 0.0;

    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        int bad = 0;
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(a, "--verbose") == 0) {
            verbose = 1;
            continue;
        } else if (v == NULL) {
            bad = 1;
        } else if (strcmp(a, "--ip") == 0) {
            ip = v;
        } else if (strcmp(a, "--port") == 0) {
            bad = parse_uint(v, 65535, &port) != 0;
        } else if (strcmp(a, "--uid") == 0) {
            uid = v;
        } else if (strcmp(a, "--p2p-server") == 0) {
            p2p = v;
        } else if (strcmp(a, "--user") == 0) {
            user = v;
        } else if (strcmp(a, "--password") == 0) {
            password = v;
        } else if (strcmp(a, "--channel") == 0) {
            bad = parse_uint(v, 0xFFFFFFFFul, &channel) != 0;
        } else if (strcmp(a, "--stream") == 0) {
            bad = parse_uint(v, 0xFFFFFFFFul, &stream) != 0;
        } else if (strcmp(a, "--seconds") == 0) {
            bad = parse_uint(v, 86400ul * 365, &seconds) != 0;
        } else {
            bad = 1;
        }
        if (bad) {
            fprintf(stderr, "tavo-demo: bad option %s\n", a);
            usage(stderr);
            return 2;
        }
        i++;
    }
    if ((ip == NULL && uid == NULL) || (ip != NULL && port == 0) || (ip == NULL && p2p == NULL) ||
        user == NULL || password == NULL) {
        usage(stderr);
        return 2;
    }

    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    memset(&cb, 0, sizeof cb);
    cb.on_connected = cb_connected;
    cb.on_disconnected = cb_disconnected;
    cb.on_login = cb_login;
    cb.on_open_stream = cb_open_stream;
    cb.on_close_stream = cb_close_stream;
    cb.on_live_frame = cb_live_frame;
    cb.on_replay_frame = cb_replay_frame;
    cb.on_vcon_data = cb_vcon_data;
    cb.on_remote_setup = cb_remote_setup;

    tavo_set_log_func(log_hook);
    if (tavo_init(&cb) != 0) {
        fprintf(stderr, "tavo-demo: tavo_init failed\n");
        return 2;
    }
    printf("tavolib %s\n", tavo_get_version());
    if (p2p != NULL && tavo_set_p2p_server(p2p) != 0) {
        fprintf(stderr, "tavo-demo: tavo_set_p2p_server(%s) failed\n", p2p);
        tavo_exit();
        return 2;
    }
    handle = tavo_create(NULL);
    if (handle == NULL) {
        fprintf(stderr, "tavo-demo: tavo_create failed\n");
        tavo_exit();
        return 2;
    }
    rc = tavo_connect(handle, uid, ip, (uint32_t)port);
    if (rc != 0) {
        fprintf(stderr, "tavo-demo: connect to %s failed: %d\n", ip != NULL ? ip : uid, rc);
        tavo_close(handle);
        tavo_exit();
        return 2;
    }
    printf("connected to %s%s%s\n", uid != NULL ? uid : "", uid != NULL && ip != NULL ? " at " : "",
           ip != NULL ? ip : "");
    rc = tavo_login(handle, user, password); /* the password is never printed */
    if (rc != 0) {
        fprintf(stderr, "tavo-demo: login as %s refused: %d\n", user, rc);
        tavo_close(handle);
        tavo_exit();
        return 2;
    }
    printf("logged in as %s\n", user);
    rc = tavo_open_stream(handle, (uint32_t)channel, (uint32_t)stream);
    if (rc != 0) {
        fprintf(stderr, "tavo-demo: tavo_open_stream failed: %d\n", rc);
        tavo_close(handle);
        tavo_exit();
        return 2;
    }
    printf("streaming channel %lu stream %lu%s\n", channel, stream,
           seconds > 0 ? "" : " (Ctrl-C stops)");

    start = now_seconds();
    last_tick = start;
    deadline = start + (double)seconds;
    while (!stop_requested) {
        double now;
        int gone, refused;
        pause_ms(100);
        now = now_seconds();
        pthread_mutex_lock(&st.lock);
        gone = st.disconnected;
        refused = st.opened < 0;
        pthread_mutex_unlock(&st.lock);
        if (last_frames == 0 && now - start < 1.0) {
            /* the first second: the rate so far */
            pthread_mutex_lock(&st.lock);
            fps = now > start ? (double)st.frames / (now - start) : 0.0;
            pthread_mutex_unlock(&st.lock);
        }
        if (now - last_tick >= 1.0) {
            uint64_t frames;
            pthread_mutex_lock(&st.lock);
            frames = st.frames;
            pthread_mutex_unlock(&st.lock);
            fps = (double)(frames - last_frames) / (now - last_tick);
            last_frames = frames;
            last_tick = now;
        }
        print_status(now - start, fps);
        if (gone || refused) break;
        if (seconds > 0 && now >= deadline) break;
    }
    printf("\n");

    pthread_mutex_lock(&st.lock);
    if (st.opened < 0)
        fprintf(stderr, "tavo-demo: the device refused the stream: %d\n", st.open_result);
    if (st.disconnected) fprintf(stderr, "tavo-demo: link lost (%d)\n", st.disconnect_reason);
    rc = st.disconnected;
    pthread_mutex_unlock(&st.lock);
    if (!rc) {
        /* Close the stream and give its answer a moment to arrive. */
        tavo_close_stream(handle, (uint32_t)channel, (uint32_t)stream);
        for (i = 0; i < 20; i++) {
            int closed;
            pthread_mutex_lock(&st.lock);
            closed = st.closed;
            pthread_mutex_unlock(&st.lock);
            if (closed) break;
            pause_ms(50);
        }
    }
    tavo_close(handle);
    tavo_exit();

    pthread_mutex_lock(&st.lock);
    printf("%llu video frames (%llu I frames, %ux%u %s), %llu audio frames, %llu bytes\n",
           (unsigned long long)st.frames, (unsigned long long)st.iframes, st.width, st.height,
           st.codec[0] != '\0' ? st.codec : "-", (unsigned long long)st.audio_frames,
           (unsigned long long)st.bytes);
    /* A stream the device refused is a failed open (2), whatever came before. */
    exit_code = st.opened < 0 ? 2 : st.frames > 0 ? 0 : 1;
    pthread_mutex_unlock(&st.lock);
    return exit_code;
}
