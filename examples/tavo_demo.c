/*
 * tavo-demo: connects to one device, logs in, opens a live stream and shows
 * a live status while frames arrive: one line rewritten in place on a
 * terminal, one plain line per second otherwise.
 *
 *   TAVO_PASSWORD=secret tavo-demo --ip 127.0.0.1 --port 40000 --user admin
 *   tavo-demo --uid DEVICE-ID --p2p-server 127.0.0.1:40001 --user admin \
 *             --password-file ~/.tavo-password
 *
 * The password comes from --password, --password-file or the environment
 * variable TAVO_PASSWORD; the last two keep it off the process list.
 *
 * Exit code: 0 frames arrived until the end; 1 none arrived; 2 a usage error
 * or a failed start, connect or stream open; 3 the link was lost before the
 * end; 4 the device refused the login; 5 the login got no answer.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "tavolib.h"

/* The main thread parses the options, sets up the library, connects and logs in, then polls about
   ten times a second while library threads deliver events. The callbacks only count and set flags
   in st under its lock, and the main thread copies those values out to print a rate, decide when
   to leave the loop and choose the exit code. A signal handler shares just stop_requested, a type
   that may be written from a handler. The order is init, create, connect, login, open stream, and
   failure paths undo what was started, with tavo_close before tavo_exit. */
static volatile sig_atomic_t stop_requested = 0;
/* Written only while the options are parsed, before the library starts its threads, so the
   callbacks can read it without a lock. */
static int verbose = 0;

/* What the callbacks report; they run on the library's threads. */
static struct {
    /* Guards every other field. It is not recursive, so a thread that holds it must not call
       print_status, which takes it too. */
    pthread_mutex_t lock;
    /* Video frames only. The frame rate and the choice between exit codes 0 and 1 rest on this
       count. */
    uint64_t frames;
    uint64_t iframes;
    uint64_t audio_frames;
    /* Payload of video and audio together, so it can grow while frames stands still. */
    uint64_t bytes;
    uint64_t last_size;
    uint32_t width;
    uint32_t height;
    char codec[16];
    int opened; /* 1 ok, -1 refused, 0 no answer yet */
    int32_t open_result;
    int closed;
    /* Set for any end of the link, including the program's own tavo_close, so it means a lost link
       only when read before that call. */
    int disconnected;
    int32_t disconnect_reason;
} st = {PTHREAD_MUTEX_INITIALIZER, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0, 0};

/* Only sets the flag: printing or locking here could deadlock with the code that was interrupted.
   The main loop sees the flag on its next pass. */
static void on_signal(int sig) {
    (void)sig;
    stop_requested = 1;
}

/* Uses the monotonic clock, so a change of the system time cannot stretch or cut the run or
   distort the rate. Only differences between two results mean anything. */
static double now_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
   ns. A signal ends the sleep early and the rest is not slept, which lets Ctrl-C take effect at
   once. */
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

/* Only records the event. The main loop notices it within about 100 ms and does the shutdown on
   its own thread. */
static void cb_disconnected(void *h, void *ctx, int32_t reason) {
    (void)h;
    (void)ctx;
    pthread_mutex_lock(&st.lock);
    st.disconnected = 1;
    st.disconnect_reason = reason;
    pthread_mutex_unlock(&st.lock);
}

/* Changes no state, because main takes the verdict from the return value of tavo_login, which
   waits for it. */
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
    /* Folds the device's code into three states, so that 0 stays free for "no answer yet": result
       0 gives 1, and a result of 5 gives -1 with the 5 kept in open_result. */
    st.opened = result == 0 ? 1 : -1;
    st.open_result = result;
    pthread_mutex_unlock(&st.lock);
    if (verbose) fprintf(stderr, "stream %u/%u open answer %d\n", channel, stream, result);
}

static void cb_close_stream(void *h, void *ctx, uint32_t channel, uint32_t stream, int32_t result) {
    (void)h;
    (void)ctx;
    pthread_mutex_lock(&st.lock);
    /* Set whatever the result, since main only waits for an answer to come, not for a successful
       one. */
    st.closed = 1;
    pthread_mutex_unlock(&st.lock);
    if (verbose) fprintf(stderr, "stream %u/%u close answer %d\n", channel, stream, result);
}

/* Runs on the transport thread and holds up the link's next frames, so it counts and copies small
   values but never touches the payload. Frame types other than video and audio leave the totals as
   they are. */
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
            /* The codec pointer is valid only during this call, so the name is copied. strncpy
               adds no terminator when the source fills the space, hence the explicit one on the
               next line. A NULL codec keeps the last known name. */
            strncpy(st.codec, codec, sizeof st.codec - 1);
            st.codec[sizeof st.codec - 1] = '\0';
        }
    } else if (frame_type == TAVO_FRAME_AUDIO) {
        st.audio_frames++;
        st.bytes += size;
    }
    pthread_mutex_unlock(&st.lock);
}

/* Does nothing, but its slot is a required one: tavo_init refuses a table where it is NULL. The
   same holds for the two empty callbacks below. */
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

/* Scripts see these values as the process exit status, and the usage text repeats them, so a
   changed number must be changed there too. */
enum {
    EXIT_FRAMES = 0,
    EXIT_NO_FRAMES = 1,
    EXIT_FAILED = 2,
    EXIT_LINK_LOST = 3,
    EXIT_LOGIN_REFUSED = 4,
    EXIT_LOGIN_UNANSWERED = 5
};

static void usage(FILE *out) {
    fprintf(out,
            "Usage: tavo-demo (--ip IP --port PORT | --uid UID --p2p-server IP:PORT)\n"
            "                 [--uid UID] --user NAME\n"
            "                 [--password TEXT | --password-file FILE]\n"
            "                 [--channel N] [--stream N] [--seconds N] [--verbose]\n"
            "                 [--version] [--help]\n"
            "Connects to a device, logs in, opens a live stream and shows frames per\n"
            "second, I frames, bytes and the last frame size until --seconds have passed\n"
            "(default 10; 0: until Ctrl-C). The password may also come from the first\n"
            "line of --password-file or from the environment variable TAVO_PASSWORD.\n"
            "Exit code: 0 frames arrived until the end, 1 none arrived, 2 usage error or\n"
            "failed start, connect or stream open, 3 link lost before the end, 4 login\n"
            "refused, 5 login not answered.\n");
}

/* Builds one line from its parts and leaves out a NULL value or allowed. For --port 0 it prints
   "bad value for --port: '0' (allowed: a whole number from 1 to 65535); see --help". It returns
   the exit code, so main can return the call directly. */
static int usage_error(const char *what, const char *option, const char *value,
                       const char *allowed) {
    fprintf(stderr, "tavo-demo: %s %s", what, option);
    if (value != NULL) fprintf(stderr, ": '%s'", value);
    if (allowed != NULL) fprintf(stderr, " (allowed: %s)", allowed);
    fprintf(stderr, "; see --help\n");
    return EXIT_FAILED;
}

/* The first line of a file, without its line end; NULL with errno set. */
static const char *read_password_file(const char *path, char *buf, size_t size) {
    FILE *f = fopen(path, "r");
    if (f == NULL) return NULL;
    if (fgets(buf, (int)size, f) == NULL) {
        fclose(f);
        /* Set after fclose, which may change errno itself. The caller tells an empty file from a
           failed open by this value. */
        errno = ENODATA;
        return NULL;
    }
    fclose(f);
    /* strcspn gives the index of the first line-end character, or the length if there is none.
       "secret\r\n" is cut at index 6, and a last line without a newline just gets its terminator
       written again. */
    buf[strcspn(buf, "\r\n")] = '\0';
    return buf;
}

/* Returns 0 and writes out only on success; on -1 the caller's default stays. The check for a
   leading minus is needed because strtoul would accept "-1" and wrap it to a huge value. */
static int parse_uint(const char *text, unsigned long max, unsigned long *out) {
    char *end = NULL;
    unsigned long v;
    if (text == NULL || *text == '\0' || *text == '-') return -1;
    v = strtoul(text, &end, 10);
    /* The end pointer must reach the terminator, so "80x" is refused, and so is 70000 when max is
       65535. */
    if (*end != '\0' || v > max) return -1;
    *out = v;
    return 0;
}

/* On a terminal the status is one line rewritten in place; into a pipe or
 * a file it goes out as one plain line per call. */
static void print_status(int on_terminal, double elapsed, double fps) {
    uint64_t frames, iframes, bytes, last;
    /* Copies the counters in one locked step, so they belong to the same moment, and prints after
       unlocking so that slow output does not hold up the frame callback. */
    pthread_mutex_lock(&st.lock);
    frames = st.frames;
    iframes = st.iframes;
    bytes = st.bytes;
    last = st.last_size;
    pthread_mutex_unlock(&st.lock);
    /* The three trailing spaces on a terminal wipe leftovers when the new line is a little shorter
       than the one it overwrites. */
    printf("%s%6.1f s  %5.1f fps  frames %llu  I frames %llu  bytes %llu  last %llu B%s",
           on_terminal ? "\r" : "", elapsed, fps, (unsigned long long)frames,
           (unsigned long long)iframes, (unsigned long long)bytes, (unsigned long long)last,
           on_terminal ? "   " : "\n");
    /* The terminal line has no newline and a pipe is usually buffered in blocks, so without this
       the status would show late. */
    fflush(stdout);
}

int main(int argc, char **argv) {
    const char *ip = NULL, *uid = NULL, *p2p = NULL, *user = NULL, *password = NULL;
    /* Lives in main because password may point into it until the login. Its size matches the login
       limit of fewer than 1024 characters. */
    char password_buf[1024];
    unsigned long port = 0, channel = 0, stream = 0, seconds = 10;
    client_callbacks_t cb;
    struct sigaction sa;
    void *handle;
    int rc, i, exit_code, lost, on_terminal;
    double start, last_tick, last_print, deadline;
    uint64_t last_frames = 0;
    double fps = 0.0;

    /* Each pass handles one option: flags first, then a check that the name is known, then that a
       value follows, and only then the value itself. A later option overrides an earlier one, also
       between --password and --password-file. */
    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : NULL;
        const char *allowed = NULL;
        int bad = 0;
        if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("tavo-demo %s\n", tavo_get_version());
            return 0;
        } else if (strcmp(a, "--verbose") == 0) {
            verbose = 1;
            /* Skips the i++ at the end of the loop, since this option has no value to step over. */
            continue;
        }
        if (strcmp(a, "--port") == 0) {
            allowed = "a whole number from 1 to 65535";
        } else if (strcmp(a, "--channel") == 0 || strcmp(a, "--stream") == 0) {
            allowed = "a whole number from 0 to 4294967295";
        } else if (strcmp(a, "--seconds") == 0) {
            allowed = "a whole number of seconds from 0 to 31536000";
        } else if (strcmp(a, "--password-file") == 0) {
            allowed = "a readable file whose first line is the password";
        } else if (strcmp(a, "--ip") == 0 || strcmp(a, "--uid") == 0 ||
                   strcmp(a, "--p2p-server") == 0 || strcmp(a, "--user") == 0 ||
                   strcmp(a, "--password") == 0) {
            allowed = "a text";
        } else {
            return usage_error("unknown option", a, NULL, NULL);
        }
        if (v == NULL) return usage_error("missing value for", a, NULL, allowed);
        if (strcmp(a, "--ip") == 0) {
            ip = v;
        } else if (strcmp(a, "--port") == 0) {
            /* Port 0 is refused here, so a port that is still 0 after the loop means the option
               was not given. */
            bad = parse_uint(v, 65535, &port) != 0 || port == 0;
        } else if (strcmp(a, "--uid") == 0) {
            uid = v;
        } else if (strcmp(a, "--p2p-server") == 0) {
            p2p = v;
        } else if (strcmp(a, "--user") == 0) {
            user = v;
        } else if (strcmp(a, "--password") == 0) {
            password = v;
        } else if (strcmp(a, "--password-file") == 0) {
            password = read_password_file(v, password_buf, sizeof password_buf);
            if (password == NULL) {
                fprintf(stderr, "tavo-demo: cannot read --password-file %s: %s\n", v,
                        errno == ENODATA ? "the file is empty" : strerror(errno));
                return EXIT_FAILED;
            }
        } else if (strcmp(a, "--channel") == 0) {
            bad = parse_uint(v, 0xFFFFFFFFul, &channel) != 0;
        } else if (strcmp(a, "--stream") == 0) {
            bad = parse_uint(v, 0xFFFFFFFFul, &stream) != 0;
        } else if (strcmp(a, "--seconds") == 0) {
            /* 86400 * 365 is 31536000, the limit named in the allowed text. */
            bad = parse_uint(v, 86400ul * 365, &seconds) != 0;
        }
        if (bad) return usage_error("bad value for", a, v, allowed);
        i++;
    }
    if (password == NULL) {
        password = getenv("TAVO_PASSWORD");
        /* An empty variable counts as not set. This applies to the environment only. */
        if (password != NULL && *password == '\0') password = NULL;
    }
    if (ip == NULL && uid == NULL)
        return usage_error("missing", "--ip with --port, or --uid with --p2p-server", NULL, NULL);
    /* With an address the p2p server is not needed. A uid given as well is still passed on, and
       the device at that address must then have that id. */
    if (ip != NULL && port == 0) return usage_error("missing", "--port (with --ip)", NULL, NULL);
    if (ip == NULL && p2p == NULL)
        return usage_error("missing", "--p2p-server (with --uid and no --ip)", NULL, NULL);
    if (user == NULL) return usage_error("missing", "--user", NULL, NULL);
    if (password == NULL) {
        return usage_error("missing", "password: --password, --password-file or TAVO_PASSWORD",
                           NULL, NULL);
    }
    on_terminal = isatty(STDOUT_FILENO);

    /* With no flags set, a signal interrupts a sleep instead of restarting it. A signal during
       connect or login only sets the flag, and the main loop is then left before its first pass. */
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    /* Slots not set below stay NULL, which the library accepts for the optional ones. */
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

    /* Installed before tavo_init so that the start-up lines already pass through the hook and stay
       off standard output. */
    tavo_set_log_func(log_hook);
    if (tavo_init(&cb) != 0) {
        fprintf(stderr, "tavo-demo: tavo_init failed\n");
        return EXIT_FAILED;
    }
    printf("tavolib %s\n", tavo_get_version());
    /* Must follow tavo_init, since this setting fails while the library is not started. */
    if (p2p != NULL && tavo_set_p2p_server(p2p) != 0) {
        fprintf(stderr, "tavo-demo: tavo_set_p2p_server(%s) failed\n", p2p);
        tavo_exit();
        return EXIT_FAILED;
    }
    /* No context is needed, because the callbacks keep their results in the global st. */
    handle = tavo_create(NULL);
    if (handle == NULL) {
        fprintf(stderr, "tavo-demo: tavo_create failed (the transport did not start)\n");
        tavo_exit();
        return EXIT_FAILED;
    }
    /* Blocks for up to 10 s. Without an address, ip is NULL and the device is looked up by uid
       through the p2p server. */
    rc = tavo_connect(handle, uid, ip, (uint32_t)port);
    if (rc != 0) {
        fprintf(stderr, "tavo-demo: connect to %s failed: %d (%s)\n", ip != NULL ? ip : uid, rc,
                rc == TAVO_ERR_CONNECT ? "unreachable, unknown, refused or no answer"
                                       : "see the log lines above");
        tavo_close(handle);
        tavo_exit();
        return EXIT_FAILED;
    }
    printf("connected to %s%s%s\n", uid != NULL ? uid : "", uid != NULL && ip != NULL ? " at " : "",
           ip != NULL ? ip : "");
    rc = tavo_login(handle, user, password); /* the password is never printed */
    if (rc != 0) {
        if (rc == TAVO_ERR_TIMEOUT)
            fprintf(stderr, "tavo-demo: login as %s: no answer from the device within 10 s\n",
                    user);
        else
            fprintf(stderr, "tavo-demo: login as %s refused: %d\n", user, rc);
        tavo_close(handle);
        tavo_exit();
        return rc == TAVO_ERR_TIMEOUT ? EXIT_LOGIN_UNANSWERED : EXIT_LOGIN_REFUSED;
    }
    printf("logged in as %s\n", user);
    /* A 0 says only that the request went out. The device's verdict comes later through
       cb_open_stream, and frames may arrive before it. */
    rc = tavo_open_stream(handle, (uint32_t)channel, (uint32_t)stream);
    if (rc != 0) {
        fprintf(stderr, "tavo-demo: tavo_open_stream failed: %d\n", rc);
        tavo_close(handle);
        tavo_exit();
        return EXIT_FAILED;
    }
    printf("streaming channel %lu stream %lu%s\n", channel, stream,
           seconds > 0 ? "" : " (Ctrl-C stops)");

    /* The run time counts from here, so a slow connect or login does not shorten it. */
    start = now_seconds();
    last_tick = start;
    last_print = start;
    deadline = start + (double)seconds;
    while (!stop_requested) {
        double now;
        int gone, refused;
        pause_ms(100);
        now = now_seconds();
        pthread_mutex_lock(&st.lock);
        /* The flags are copied so that the lock is free again before print_status takes it. They
           are acted on at the end of the pass, after the status has been shown once more. */
        gone = st.disconnected;
        refused = st.opened < 0;
        pthread_mutex_unlock(&st.lock);
        if (last_frames == 0 && now - start < 1.0) {
            /* the first second: the rate so far */
            pthread_mutex_lock(&st.lock);
            /* Guards against dividing by zero. With 5 frames after 0.4 s this shows 12.5 fps,
               instead of 0 until the first full second is over. */
            fps = now > start ? (double)st.frames / (now - start) : 0.0;
            pthread_mutex_unlock(&st.lock);
        }
        if (now - last_tick >= 1.0) {
            uint64_t frames;
            pthread_mutex_lock(&st.lock);
            frames = st.frames;
            pthread_mutex_unlock(&st.lock);
            /* Divides by the time that really passed, since passes do not land exactly on a
               second: going from 20 to 46 frames in 1.04 s gives 25.0 fps. */
            fps = (double)(frames - last_frames) / (now - last_tick);
            last_frames = frames;
            last_tick = now;
        }
        /* A terminal line is refreshed every pass; plain lines once a second. */
        if (on_terminal || now - last_print >= 1.0) {
            print_status(on_terminal, now - start, fps);
            last_print = now;
        }
        if (gone || refused) break;
        /* With --seconds 0 the deadline equals start, so the first test is what keeps an unlimited
           run going. */
        if (seconds > 0 && now >= deadline) break;
    }
    /* Ends the line that was being rewritten, so later messages start on a line of their own. */
    if (on_terminal) printf("\n");

    pthread_mutex_lock(&st.lock);
    if (st.opened < 0)
        fprintf(stderr, "tavo-demo: the device refused the stream: %d\n", st.open_result);
    if (st.disconnected) fprintf(stderr, "tavo-demo: link lost (%d)\n", st.disconnect_reason);
    /* Must be read before tavo_close, which calls cb_disconnected and sets the flag for a normal
       end too. Read later, every run would look like a lost link. */
    lost = st.disconnected;
    pthread_mutex_unlock(&st.lock);
    if (!lost) {
        /* Close the stream and give its answer a moment to arrive. */
        tavo_close_stream(handle, (uint32_t)channel, (uint32_t)stream);
        /* At most 20 waits of 50 ms, so a device that never answers delays the exit by about one
           second. */
        for (i = 0; i < 20; i++) {
            int closed;
            pthread_mutex_lock(&st.lock);
            closed = st.closed;
            pthread_mutex_unlock(&st.lock);
            if (closed) break;
            pause_ms(50);
        }
    }
    /* on_disconnected has been called by the time this returns, so nothing after it may use
       st.disconnected to detect a lost link. */
    tavo_close(handle);
    tavo_exit();

    pthread_mutex_lock(&st.lock);
    printf("%llu video frames (%llu I frames, %ux%u %s), %llu audio frames, %llu bytes\n",
           (unsigned long long)st.frames, (unsigned long long)st.iframes, st.width, st.height,
           st.codec[0] != '\0' ? st.codec : "-", (unsigned long long)st.audio_frames,
           (unsigned long long)st.bytes);
    /* A refused stream is a failed open, a lost link a failure of its own,
     * whatever frames came before. */
    exit_code = st.opened < 0 ? EXIT_FAILED
                : lost        ? EXIT_LINK_LOST
                : st.frames > 0 ? EXIT_FRAMES
                                : EXIT_NO_FRAMES;
    pthread_mutex_unlock(&st.lock);
    return exit_code;
}
