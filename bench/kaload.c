// Fixed-count keep-alive load for system-call counts: CONNS connections, each sending
// REQS absolute-form GETs of /1k one after another through the proxy.
//
//   kaload PROXYPORT ORIGINPORT CONNS REQS
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#include <strings.h>
// Runs one thread per connection, each sending the same prebuilt request over its socket and
// reading the whole response before sending the next, so a connection has at most one request in
// flight. main must set the ports, the count and the request text before it creates the threads,
// which then share them without a lock. A failed connect, write or read in one thread ends the
// whole process.
static int pport, oport, reqs;
static char req[256];
static int reqlen;
static void* run(void* arg) {
  (void)arg;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(pport)};
  a.sin_addr.s_addr = htonl(0x7f000001);
  if (connect(fd, (void*)&a, sizeof a) != 0) { perror("connect"); exit(1); }
  int one = 1; setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static __thread char buf[65536];
  for (int i = 0; i < reqs; i++) {
    if (write(fd, req, reqlen) != reqlen) { perror("write"); exit(1); }
    size_t have = 0; long need = -1;
    for (;;) {
      // Head and body must fit in buf together: once it is full, read gets a length of 0, returns
      // 0 and counts as a failure.
      ssize_t n = read(fd, buf + have, sizeof buf - have);
      if (n <= 0) { fprintf(stderr, "read fail at %d\n", i); exit(1); }
      have += n;
      if (need < 0) {
        char* e = memmem(buf, have, "\r\n\r\n", 4);
        if (!e) continue;
        char* cl = strcasestr(buf, "content-length:");
        if (!cl || cl > e) { fprintf(stderr, "no length\n"); exit(1); }
        // A 100-byte head with length 1024 gives need = 1124.
        need = (e + 4 - buf) + atol(cl + 15);
      }
      if ((long)have >= need) break;
    }
  }
  close(fd);
  return 0;
}
int main(int argc, char** argv) {
  if (argc < 5) return 2;
  pport = atoi(argv[1]); oport = atoi(argv[2]); int conns = atoi(argv[3]); reqs = atoi(argv[4]);
  reqlen = snprintf(req, sizeof req, "GET http://127.0.0.1:%d/1k HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: kaload\r\n\r\n", oport, oport);
  pthread_t t[1024];
  for (int i = 0; i < conns; i++) pthread_create(&t[i], 0, run, 0);
  for (int i = 0; i < conns; i++) pthread_join(t[i], 0);
  return 0;
}
