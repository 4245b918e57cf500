/* Modem lines for a pseudo-terminal, for a Windows program under Wine.
 *
 * A pty has no DTR or RTS: TIOCMBIS, TIOCMBIC, TIOCMSET and TIOCMGET fail on
 * it, so Windows's EscapeCommFunction(SETDTR) fails under Wine and the port
 * class never gets past opening its port. Preloaded into the test program
 * (com_port_test.sh), this keeps the lines in memory for a pty slave whose
 * kernel refuses them; every other call, and every other descriptor, is the
 * kernel's. Data, rates and breaks still go through the pty itself. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

enum { kPtySlaveMajorFirst = 136, kPtySlaveMajorLast = 143 }; /* Unix98 pty slaves */

static int modem_lines = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CD;

static int is_pty_slave(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
    return major(st.st_rdev) >= kPtySlaveMajorFirst && major(st.st_rdev) <= kPtySlaveMajorLast;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real_ioctl)(int, unsigned long, ...);
    if (!real_ioctl) real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int r = real_ioctl(fd, request, arg);
    if (r == 0 || (errno != ENOTTY && errno != EINVAL) || !is_pty_slave(fd)) return r;
    int* bits = (int*)arg;
    switch (request) {
        case TIOCMGET: *bits = modem_lines; return 0;
        case TIOCMSET: modem_lines = *bits; return 0;
        case TIOCMBIS: modem_lines |= *bits; return 0;
        case TIOCMBIC: modem_lines &= ~*bits; return 0;
        default: return r;
    }
}
