/* The smallest --on-alarm command: writes the monotonic clock at its start, in nanoseconds, into
 * a file named after its process id in the folder given as its argument, so that the alarms
 * benchmark can tell when the command started. */
#include <stdio.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (argc < 2) return 2;
  char part[4096], done[4096];
  snprintf(part, sizeof part, "%s/.%d", argv[1], (int)getpid());
  snprintf(done, sizeof done, "%s/%d.stamp", argv[1], (int)getpid());
  FILE* f = fopen(part, "w");
  if (!f) return 1;
  fprintf(f, "%lld\n", (long long)now.tv_sec * 1000000000LL + now.tv_nsec);
  fclose(f);
  return rename(part, done) == 0 ? 0 : 1;
}
