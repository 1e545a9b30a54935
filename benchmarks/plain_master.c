/* The least a KVEL21 master can do per exchange: write the 18-byte frame,
 * wait for 12 bytes, no framing, no threads. The yardstick for kvelpoll's
 * host time in scripts/bench, and with a pause between exchanges the least an
 * idle master polling a doser costs, for scripts/measure-idle.
 *
 *   plain_master PORT COUNT [PAUSE_MS]
 * prints: exchanges=N missing=M wall_us=W cpu_us=C
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const unsigned char frame[18] = {0x88, 0x01, 0x00, 0x00, 0x00, 0x65, 0xc0, 0x1f, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x3a};

static double nowUs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: plain_master PORT COUNT [PAUSE_MS]\n");
        return 2;
    }
    const int count = atoi(argv[2]);
    const int pauseMs = argc > 3 ? atoi(argv[3]) : 0;
    const int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    struct termios tio;
    if (fd < 0 || tcgetattr(fd, &tio) != 0) {
        perror(argv[1]);
        return 2;
    }
    cfmakeraw(&tio);
    cfsetspeed(&tio, B115200);
    tcsetattr(fd, TCSANOW, &tio);
    tcflush(fd, TCIOFLUSH);

    int missing = 0;
    const double wall0 = nowUs(CLOCK_MONOTONIC);
    const double cpu0 = nowUs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < count; ++i) {
        if (pauseMs > 0)
            poll(NULL, 0, pauseMs);
        if (write(fd, frame, sizeof frame) != (ssize_t)sizeof frame) {
            perror("write");
            return 1;
        }
        unsigned char reply[12];
        int got = 0;
        while (got < 12) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0)
                break;
            const ssize_t n = read(fd, reply + got, sizeof reply - got);
            if (n > 0)
                got += (int)n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        missing += got < 12;
    }
    const double wall = nowUs(CLOCK_MONOTONIC) - wall0;
    const double cpu = nowUs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    printf("exchanges=%d missing=%d wall_us=%.0f cpu_us=%.0f\n", count, missing, wall, cpu);
    return missing ? 1 : 0;
}
