/* libmodbus's RTU master and slave in one program over a pseudo-terminal
 * pair (socat), the library's own cost of an exchange with no wire time:
 * the reference scripts/bench holds kvelpoll against. Benchmark only.
 *
 *   modbus_rtu MASTER_PORT SLAVE_PORT COUNT
 * prints: exchanges=N missing=M wall_us=W cpu_us=C (CPU of both sides)
 */
#include <errno.h>
#include <modbus.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static modbus_t *slave;
static modbus_mapping_t *mapping;

static double nowUs(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

static void *serve(void *unused)
{
    (void)unused;
    uint8_t query[MODBUS_RTU_MAX_ADU_LENGTH];
    for (;;) {
        const int rc = modbus_receive(slave, query);
        if (rc > 0)
            modbus_reply(slave, query, rc, mapping);
        else if (rc < 0 && errno != ETIMEDOUT && errno != EMBBADCRC)
            break;
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: modbus_rtu MASTER_PORT SLAVE_PORT COUNT\n");
        return 2;
    }
    const int count = atoi(argv[3]);
    modbus_t *master = modbus_new_rtu(argv[1], 115200, 'N', 8, 1);
    slave = modbus_new_rtu(argv[2], 115200, 'N', 8, 1);
    mapping = modbus_mapping_new(0, 0, 16, 0);
    if (!master || !slave || !mapping || modbus_connect(master) != 0 || modbus_connect(slave) != 0) {
        fprintf(stderr, "modbus_rtu: %s\n", modbus_strerror(errno));
        return 2;
    }
    modbus_set_slave(master, 1);
    modbus_set_slave(slave, 1);
    modbus_set_response_timeout(master, 0, 100000);
    modbus_set_indication_timeout(slave, 3600, 0);
    pthread_t thread;
    pthread_create(&thread, NULL, serve, NULL);

    int missing = 0;
    uint16_t value;
    const double wall0 = nowUs(CLOCK_MONOTONIC);
    const double cpu0 = nowUs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < count; ++i)
        missing += modbus_read_registers(master, 0, 1, &value) != 1;
    const double wall = nowUs(CLOCK_MONOTONIC) - wall0;
    const double cpu = nowUs(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
    printf("exchanges=%d missing=%d wall_us=%.0f cpu_us=%.0f\n", count, missing, wall, cpu);
    fflush(stdout);
    _exit(missing ? 1 : 0); /* the slave thread is blocked in its read */
}
