/* The floor for start-up figures: the least a native-messaging host can do.
   Reads one frame from standard input, writes one fixed frame, and exits. */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int readFull(void* buf, size_t n) {
  char* p = buf;
  while (n > 0) {
    ssize_t got = read(STDIN_FILENO, p, n);
    if (got <= 0) return -1;
    p += got;
    n -= (size_t)got;
  }
  return 0;
}

int main(void) {
  static char payload[1 << 19];
  uint32_t length;
  if (readFull(&length, sizeof length) != 0 || length > sizeof payload) return 1;
  if (readFull(payload, length) != 0) return 1;
  static const char reply[] = "{\"nonce\":\"1\",\"api\":\"1.0\",\"result\":\"ok\",\"host_version\":\"0.2.4\"}";
  const uint32_t replyLength = sizeof reply - 1;
  if (write(STDOUT_FILENO, &replyLength, sizeof replyLength) != sizeof replyLength) return 1;
  if (write(STDOUT_FILENO, reply, replyLength) != (ssize_t)replyLength) return 1;
  return 0;
}
