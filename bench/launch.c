/* Runs one command and writes its exit status and resource use to a file, for
 * bench/measure.py. A child's peak resident memory never drops below the size of the process
 * it was forked from, so the command is forked from this small program, not from the
 * benchmark's interpreter.
 *
 * usage: launch REPORT COMMAND [ARG...]
 * REPORT gets one line: wait status, peak RSS in KiB, user seconds, system seconds.
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: launch REPORT COMMAND [ARG...]\n");
        return 127;
    }
    FILE* report = fopen(argv[1], "w");
    if (report == NULL) {
        perror(argv[1]);
        return 127;
    }
    pid_t pid = fork();
    if (pid == 0) {
        fclose(report);
        execvp(argv[2], argv + 2);
        perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        perror("launch");
        return 127;
    }
    fprintf(report, "%d %ld %ld.%06ld %ld.%06ld\n", status, usage.ru_maxrss,
            (long)usage.ru_utime.tv_sec, (long)usage.ru_utime.tv_usec, (long)usage.ru_stime.tv_sec,
            (long)usage.ru_stime.tv_usec);
    return fclose(report) == 0 ? 0 : 127;
}
