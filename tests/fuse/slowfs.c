/* A folder that mirrors a real one through FUSE, for the tests of sound files
 * on a share that is slow or hangs.
 *
 *   slowfs SOURCE MOUNTPOINT CONTROL [fuse options, e.g. -f]
 *
 * Every call (lookup and getattr, open, read, readdir...) first waits while
 * the file CONTROL/hang exists (a dead share), then sleeps the number of
 * milliseconds written in CONTROL/delay, when that file exists (a slow
 * share). The kernel keeps no attributes, entries or pages of it: each stat,
 * open and read of the program reaches this process.
 */
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char g_source[PATH_MAX];
static char g_hang[PATH_MAX];
static char g_delay[PATH_MAX];

static void sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* Every call comes through here first; a hang ends when this process is
 * asked to end (its session exits), so that it can unmount. */
static void gate(void)
{
    const int saved = errno;
    struct fuse_context* ctx = fuse_get_context();
    struct fuse_session* se = ctx && ctx->fuse ? fuse_get_session(ctx->fuse) : NULL;
    while (access(g_hang, F_OK) == 0 && !(se && fuse_session_exited(se)))
        sleep_ms(10);
    FILE* f = fopen(g_delay, "r");
    if (f) {
        long ms = 0;
        if (fscanf(f, "%ld", &ms) == 1 && ms > 0)
            sleep_ms(ms);
        fclose(f);
    }
    errno = saved;
}

static void real(char* out, const char* path)
{
    snprintf(out, PATH_MAX, "%s%s", g_source, path);
}

static void* sf_init(struct fuse_conn_info* conn, struct fuse_config* cfg)
{
    (void)conn;
    cfg->use_ino = 1;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;   /* every read reaches us: no page cache */
    return NULL;
}

static int sf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi)
{
    char p[PATH_MAX];
    gate();
    if (fi)
        return fstat((int)fi->fh, st) == 0 ? 0 : -errno;
    real(p, path);
    return lstat(p, st) == 0 ? 0 : -errno;
}

static int sf_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t off, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags)
{
    char p[PATH_MAX];
    (void)off;
    (void)fi;
    (void)flags;
    gate();
    real(p, path);
    DIR* d = opendir(p);
    if (!d)
        return -errno;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = e->d_ino;
        st.st_mode = (mode_t)e->d_type << 12;
        if (filler(buf, e->d_name, &st, 0, 0))
            break;
    }
    closedir(d);
    return 0;
}

static int sf_open(const char* path, struct fuse_file_info* fi)
{
    char p[PATH_MAX];
    gate();
    real(p, path);
    const int fd = open(p, fi->flags & ~(O_CREAT | O_EXCL | O_TRUNC));
    if (fd < 0)
        return -errno;
    fi->fh = (uint64_t)fd;
    return 0;
}

static int sf_read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi)
{
    (void)path;
    gate();
    const ssize_t n = pread((int)fi->fh, buf, size, off);
    return n < 0 ? -errno : (int)n;
}

static int sf_release(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int sf_access(const char* path, int mask)
{
    char p[PATH_MAX];
    gate();
    real(p, path);
    return access(p, mask) == 0 ? 0 : -errno;
}

static int sf_opendir(const char* path, struct fuse_file_info* fi)
{
    (void)path;
    (void)fi;
    gate();
    return 0;
}

static const struct fuse_operations ops = {
    .getattr = sf_getattr,
    .open = sf_open,
    .read = sf_read,
    .release = sf_release,
    .opendir = sf_opendir,
    .readdir = sf_readdir,
    .access = sf_access,
    .init = sf_init,
};

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s SOURCE MOUNTPOINT CONTROL [fuse options]\n", argv[0]);
        return 2;
    }
    /* a test that dies (killed at its time-out) still has its folder
     * unmounted: out of its process group, told when it goes */
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1)
        return 1;
    if (!realpath(argv[1], g_source)) {
        perror(argv[1]);
        return 2;
    }
    snprintf(g_hang, sizeof g_hang, "%s/hang", argv[3]);
    snprintf(g_delay, sizeof g_delay, "%s/delay", argv[3]);
    /* fuse_main gets: program, mount point, the options after CONTROL */
    /* the mount names this process: a test can tell a folder left by one
     * that died from one in use */
    char fsname[64];
    snprintf(fsname, sizeof fsname, "fsname=slowfs-%d", (int)getpid());
    char** args = calloc((size_t)argc + 2, sizeof(char*));
    int n = 0;
    args[n++] = argv[0];
    args[n++] = argv[2];
    args[n++] = "-o";
    args[n++] = fsname;
    for (int i = 4; i < argc; ++i)
        args[n++] = argv[i];
    const int rc = fuse_main(n, args, &ops, NULL);
    free(args);
    return rc;
}
