// Tunnel load tool for the bench suite: a sink server and the clients that
// drive CONNECT tunnels through a proxy (or straight to the sink, proxy port 0).
//
//   tunbench sink PORTFILE THREADS MAXSECONDS
//   tunbench bulk PROXYPORT SINKPORT up|down BYTES MAXSECONDS
//   tunbench rate PROXYPORT SINKPORT CONCURRENCY SECONDS MAXCOUNT
//   tunbench hold PROXYPORT SINKPORT COUNT CONCURRENCY MAXSECONDS
//   tunbench reset PROXYPORT ORIGINPORT PATH CONCURRENCY SECONDS
//   tunbench slow PROXYPORT ORIGINPORT PATH CONCURRENCY SECONDS BYTES_PER_SECOND
//
// reset: plain requests for http://127.0.0.1:ORIGINPORT/PATH that the client cuts
// with a reset: after part of the head, after the whole head, or after part of the
// answer. slow: the same request, the answer read at the given rate, again and again.
//
// The sink speaks a one-line protocol once the tunnel is up:
//   "U n\n" then n bytes  -> sink answers "K" after the last byte
//   "D n\n"               -> sink sends n bytes, generated on the fly
//   "E n\n" then bytes    -> sink echoes n bytes, then closes (n = 0: until EOF)
//   "I\n"                 -> sink answers "I" and keeps the connection idle
// Everything runs on 127.0.0.1 and every loop ends by count or deadline.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BUFSZ (256 * 1024)

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void die(const char *what) {
  perror(what);
  exit(2);
}

static void raise_nofile(void) {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

static void fill_pattern(char *buf, size_t n) {
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    buf[i] = (char)x;
  }
}

// ---------------------------------------------------------------- sink

enum { ST_LINE, ST_UP, ST_DOWN, ST_ECHO, ST_CLOSING, ST_IDLE, ST_DONE };

struct sconn {
  int fd;
  int state;
  uint64_t left;
  char line[64];
  int linelen;
  char *pend;  // echo bytes not yet written back
  size_t pendlen;
};

struct sink_thread {
  int lfd;
};

static char *g_pattern;

static void sconn_close(int ep, struct sconn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  close(c->fd);
  free(c->pend);
  free(c);
}

static void sconn_want(int ep, struct sconn *c, uint32_t ev) {
  struct epoll_event e = {.events = ev, .data.ptr = c};
  epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &e);
}

// Writes pending echo bytes; returns -1 on a dead connection.
static int sconn_flush(int ep, struct sconn *c) {
  while (c->pendlen > 0) {
    ssize_t w = send(c->fd, c->pend, c->pendlen, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EAGAIN) {
        sconn_want(ep, c, EPOLLOUT);
        return 0;
      }
      return -1;
    }
    memmove(c->pend, c->pend + w, c->pendlen - w);
    c->pendlen -= w;
  }
  // The sink closes first, so TIME_WAIT stays on the accepting sides and the
  // clients' port search is not what a set-up rate measures.
  if (c->state == ST_CLOSING) return -1;
  sconn_want(ep, c, EPOLLIN);
  return 0;
}

static int sconn_data(int ep, struct sconn *c, char *p, size_t n) {
  while (n > 0) {
    if (c->state == ST_LINE) {
      char ch = *p++;
      n--;
      if (ch != '\n') {
        if (c->linelen >= (int)sizeof c->line - 1) return -1;
        c->line[c->linelen++] = ch;
        continue;
      }
      c->line[c->linelen] = 0;
      char cmd = c->line[0];
      unsigned long long v = strtoull(c->line + 1, NULL, 10);
      if (cmd == 'U') {
        c->state = ST_UP;
        c->left = v;
        if (c->left == 0) {
          send(c->fd, "K", 1, MSG_NOSIGNAL);
          c->state = ST_DONE;
        }
      } else if (cmd == 'D') {
        c->state = ST_DOWN;
        c->left = v;
        sconn_want(ep, c, EPOLLIN | EPOLLOUT);
      } else if (cmd == 'E') {
        c->state = ST_ECHO;
        c->left = v;  // 0: echo until EOF; else echo v bytes, then close
      } else if (cmd == 'I') {
        c->state = ST_IDLE;
        send(c->fd, "I", 1, MSG_NOSIGNAL);
      } else {
        return -1;
      }
    } else if (c->state == ST_UP) {
      size_t take = n < c->left ? n : (size_t)c->left;
      c->left -= take;
      p += take;
      n -= take;
      if (c->left == 0) {
        send(c->fd, "K", 1, MSG_NOSIGNAL);
        c->state = ST_DONE;
      }
    } else if (c->state == ST_ECHO) {
      if (c->left > 0) {
        if (n > c->left) n = (size_t)c->left;
        c->left -= n;
        if (c->left == 0) c->state = ST_CLOSING;
      }
      char *np = realloc(c->pend, c->pendlen + n);
      if (!np) return -1;
      c->pend = np;
      memcpy(c->pend + c->pendlen, p, n);
      c->pendlen += n;
      return sconn_flush(ep, c);
    } else {
      return 0;  // bytes after the command are ignored
    }
  }
  return 0;
}

static void *sink_loop(void *arg) {
  struct sink_thread *t = arg;
  int ep = epoll_create1(0);
  if (ep < 0) die("epoll_create1");
  struct epoll_event e = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, t->lfd, &e);
  char *buf = malloc(BUFSZ);
  struct epoll_event evs[256];
  for (;;) {
    int n = epoll_wait(ep, evs, 256, 1000);
    for (int i = 0; i < n; i++) {
      struct sconn *c = evs[i].data.ptr;
      if (!c) {
        for (int k = 0; k < 64; k++) {
          int fd = accept4(t->lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          c = calloc(1, sizeof *c);
          c->fd = fd;
          struct epoll_event ce = {.events = EPOLLIN, .data.ptr = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ce);
        }
        continue;
      }
      int dead = 0;
      if (evs[i].events & EPOLLOUT) {
        if (c->state == ST_DOWN) {
          while (c->left > 0) {
            size_t want = c->left < BUFSZ ? (size_t)c->left : BUFSZ;
            ssize_t w = send(c->fd, g_pattern, want, MSG_NOSIGNAL);
            if (w < 0) {
              if (errno != EAGAIN) dead = 1;
              break;
            }
            c->left -= w;
          }
          if (!dead && c->left == 0) {
            c->state = ST_DONE;
            sconn_want(ep, c, EPOLLIN);
          }
        } else if (c->state == ST_ECHO || c->state == ST_CLOSING) {
          if (sconn_flush(ep, c) < 0) dead = 1;
        }
      }
      if (!dead && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
        for (int k = 0; k < 16 && !dead; k++) {
          ssize_t r = recv(c->fd, buf, BUFSZ, 0);
          if (r == 0) {
            dead = 1;
          } else if (r < 0) {
            if (errno != EAGAIN) dead = 1;
            break;
          } else if (sconn_data(ep, c, buf, (size_t)r) < 0) {
            dead = 1;
          } else if (r < BUFSZ) {
            break;
          }
        }
      }
      if (dead) sconn_close(ep, c);
    }
  }
  return NULL;
}

static int listen_on(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

static int cmd_sink(int argc, char **argv) {
  if (argc < 5) return 2;
  int threads = atoi(argv[3]);
  int maxs = atoi(argv[4]);
  if (threads < 1 || threads > 64) threads = 4;
  raise_nofile();
  g_pattern = malloc(BUFSZ);
  fill_pattern(g_pattern, BUFSZ);
  int first = listen_on(0);
  struct sockaddr_in a;
  socklen_t al = sizeof a;
  getsockname(first, (struct sockaddr *)&a, &al);
  int port = ntohs(a.sin_port);
  for (int i = 0; i < threads; i++) {
    struct sink_thread *t = malloc(sizeof *t);
    t->lfd = i == 0 ? first : listen_on(port);
    pthread_t th;
    pthread_create(&th, NULL, sink_loop, t);
  }
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", argv[2]);
  FILE *f = fopen(tmp, "w");
  if (!f) die("portfile");
  fprintf(f, "%d\n", port);
  fclose(f);
  rename(tmp, argv[2]);
  sleep(maxs > 0 ? maxs : 3600);  // bounded life even if nobody stops us
  return 0;
}

// ---------------------------------------------------------------- clients

static int connect_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct timeval tv = {.tv_sec = 10};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

static int write_all(int fd, const char *p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return -1;
    }
    p += w;
    n -= w;
  }
  return 0;
}

static int read_full(int fd, char *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return -1;
    }
    p += r;
    n -= r;
  }
  return 0;
}

// Opens a tunnel to the sink: through the proxy when proxy_port != 0.
// Returns the socket, or -1 (and counts the failure kind in *why).
static int open_tunnel(int proxy_port, int sink_port) {
  if (proxy_port == 0) return connect_port(sink_port);
  int fd = connect_port(proxy_port);
  if (fd < 0) return -1;
  char req[256];
  int n = snprintf(req, sizeof req,
                   "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                   sink_port, sink_port);
  if (write_all(fd, req, n) < 0) goto fail;
  // Read the answer head byte-exactly up to its blank line, so that no
  // tunnel byte is consumed here (the sink sends nothing unasked anyway).
  char head[4096];
  size_t hl = 0;
  for (;;) {
    if (hl >= sizeof head - 1) goto fail;
    ssize_t r = recv(fd, head + hl, sizeof head - 1 - hl, MSG_PEEK);
    if (r <= 0) goto fail;
    head[hl + r] = 0;
    char *end = strstr(head, "\r\n\r\n");
    size_t take = end ? (size_t)(end + 4 - head) - hl : (size_t)r;
    if (recv(fd, head + hl, take, 0) != (ssize_t)take) goto fail;
    hl += take;
    head[hl] = 0;
    if (end) break;
  }
  if (strncmp(head, "HTTP/1.", 7) != 0 || strncmp(head + 9, "200", 3) != 0) goto fail;
  return fd;
fail:
  close(fd);
  return -1;
}

static int cmd_bulk(int argc, char **argv) {
  if (argc < 7) return 2;
  int pport = atoi(argv[2]), sport = atoi(argv[3]);
  int up = strcmp(argv[4], "up") == 0;
  uint64_t bytes = strtoull(argv[5], NULL, 10);
  double maxs = atof(argv[6]);
  char *buf = malloc(BUFSZ);
  fill_pattern(buf, BUFSZ);
  int fd = open_tunnel(pport, sport);
  if (fd < 0) {
    printf("error open\n");
    return 1;
  }
  char cmd[64];
  int n = snprintf(cmd, sizeof cmd, "%c %llu\n", up ? 'U' : 'D', (unsigned long long)bytes);
  double t0 = now_s(), deadline = t0 + maxs;
  if (write_all(fd, cmd, n) < 0) {
    printf("error command\n");
    return 1;
  }
  uint64_t moved = 0;
  int ok = 1;
  while (moved < bytes) {
    if (now_s() > deadline) {
      ok = 0;
      break;
    }
    if (up) {
      size_t want = bytes - moved < BUFSZ ? (size_t)(bytes - moved) : BUFSZ;
      ssize_t w = send(fd, buf, want, MSG_NOSIGNAL);
      if (w <= 0) {
        ok = 0;
        break;
      }
      moved += w;
    } else {
      ssize_t r = recv(fd, buf, BUFSZ, 0);
      if (r <= 0) {
        ok = 0;
        break;
      }
      moved += r;
    }
  }
  if (ok && up) {
    char k;
    if (read_full(fd, &k, 1) < 0 || k != 'K') ok = 0;
  }
  double dt = now_s() - t0;
  close(fd);
  // bytes seconds MiB/s status
  printf("%llu %.6f %.1f %s\n", (unsigned long long)moved, dt, moved / dt / 1048576.0,
         ok ? "ok" : "incomplete");
  return ok ? 0 : 1;
}

struct rate_shared {
  int pport, sport;
  double deadline;
  long maxcount;
  atomic_long started;
  atomic_long ok;
  atomic_long fail;
};

static void *rate_worker(void *arg) {
  struct rate_shared *s = arg;
  char msg[69] = "E 64\n";
  memset(msg + 5, 'x', 64);
  char back[65];
  while (now_s() < s->deadline) {
    if (atomic_fetch_add(&s->started, 1) >= s->maxcount) break;
    int fd = open_tunnel(s->pport, s->sport);
    if (fd < 0) {
      atomic_fetch_add(&s->fail, 1);
      usleep(1000);  // a refusing proxy must not turn this into a spin
      continue;
    }
    // 64 bytes there and back, then the sink closes and the proxy must pass
    // the close on: the client sees EOF before it closes its end.
    if (write_all(fd, msg, sizeof msg) < 0 || read_full(fd, back, 64) < 0 ||
        memcmp(back, msg + 5, 64) != 0 || recv(fd, back, 1, 0) != 0) {
      atomic_fetch_add(&s->fail, 1);
    } else {
      atomic_fetch_add(&s->ok, 1);
    }
    close(fd);
  }
  return NULL;
}

static int cmd_rate(int argc, char **argv) {
  if (argc < 7) return 2;
  struct rate_shared s = {.pport = atoi(argv[2]), .sport = atoi(argv[3])};
  int conc = atoi(argv[4]);
  double secs = atof(argv[5]);
  s.maxcount = atol(argv[6]);
  if (conc < 1 || conc > 1024) conc = 1;
  double t0 = now_s();
  s.deadline = t0 + secs;
  pthread_t th[1024];
  for (int i = 0; i < conc; i++) pthread_create(&th[i], NULL, rate_worker, &s);
  for (int i = 0; i < conc; i++) pthread_join(th[i], NULL);
  double dt = now_s() - t0;
  long ok = atomic_load(&s.ok), fail = atomic_load(&s.fail);
  // ok fail seconds rate
  printf("%ld %ld %.3f %.1f\n", ok, fail, dt, ok / dt);
  return 0;
}

struct hold_shared {
  int pport, sport;
  long count;
  double deadline;
  atomic_long next;
  atomic_long ok;
  atomic_long fail;
};

static void *hold_worker(void *arg) {
  struct hold_shared *s = arg;
  for (;;) {
    long i = atomic_fetch_add(&s->next, 1);
    if (i >= s->count || now_s() > s->deadline) break;
    int fd = open_tunnel(s->pport, s->sport);
    char k = 0;
    if (fd >= 0 && write_all(fd, "I\n", 2) == 0 && read_full(fd, &k, 1) == 0 && k == 'I') {
      atomic_fetch_add(&s->ok, 1);  // kept open until the process ends
    } else {
      if (fd >= 0) close(fd);
      atomic_fetch_add(&s->fail, 1);
    }
  }
  return NULL;
}

// ---------------------------------------------------------------- plain clients

struct plain_shared {
  int pport, oport;
  const char *path;
  double deadline;
  long rate;  // slow: bytes per second
  atomic_long ok;
  atomic_long fail;
  atomic_long seq;
};

static int plain_request(const struct plain_shared *s, char *req, size_t cap) {
  return snprintf(req, cap, "GET http://127.0.0.1:%d/%s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", s->oport,
                  s->path, s->oport);
}

// A connection to the proxy; a failure is counted and paced, and gives -1.
static int plain_connect(struct plain_shared *s) {
  int fd = connect_port(s->pport);
  if (fd < 0) {
    atomic_fetch_add(&s->fail, 1);
    usleep(1000);
  }
  return fd;
}

static void *reset_worker(void *arg) {
  struct plain_shared *s = arg;
  char req[512], buf[4096];
  int n = plain_request(s, req, sizeof req);
  while (now_s() < s->deadline) {
    int fd = plain_connect(s);
    if (fd < 0) continue;
    long kind = atomic_fetch_add(&s->seq, 1) % 3;
    int bad = 0;
    if (kind == 0) {
      bad = write_all(fd, req, 20) < 0;
    } else {
      bad = write_all(fd, req, n) < 0;
      if (!bad && kind == 2) bad = recv(fd, buf, sizeof buf, 0) <= 0;
    }
    struct linger l = {.l_onoff = 1, .l_linger = 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);  // a reset, not a FIN
    atomic_fetch_add(bad ? &s->fail : &s->ok, 1);
  }
  return NULL;
}

static void *slow_worker(void *arg) {
  struct plain_shared *s = arg;
  char req[512], buf[4096];
  int n = plain_request(s, req, sizeof req);
  // Reads of 1 KiB at the rate asked; a small receive buffer keeps the proxy waiting.
  const size_t step = 1024;
  const useconds_t pause = (useconds_t)(1e6 * step / (double)(s->rate > 0 ? s->rate : 1));
  while (now_s() < s->deadline) {
    int fd = plain_connect(s);
    if (fd < 0) continue;
    int rcv = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    int ok = write_all(fd, req, n) == 0;
    // Head, then the body to its Content-Length (or the end of the connection).
    long want = -1, got = 0;
    size_t hl = 0;
    char head[8192];
    while (ok && now_s() < s->deadline + 60) {
      ssize_t r = recv(fd, buf, want < 0 ? sizeof buf : step, 0);
      if (r <= 0) {
        ok = want < 0 ? 0 : (got >= want);
        break;
      }
      if (want < 0) {
        size_t take = (size_t)r < sizeof head - 1 - hl ? (size_t)r : sizeof head - 1 - hl;
        memcpy(head + hl, buf, take);
        hl += take;
        head[hl] = 0;
        char *end = strstr(head, "\r\n\r\n");
        if (!end) {
          if (hl >= sizeof head - 1) ok = 0;
          continue;
        }
        char *cl = strcasestr(head, "\r\ncontent-length:");
        if (strncmp(head + 9, "200", 3) != 0 || !cl) {
          ok = 0;
          break;
        }
        want = atol(cl + 17);
        got = (long)hl - (long)(end + 4 - head);
      } else {
        got += r;
      }
      if (want >= 0 && got >= want) break;
      usleep(pause);
    }
    close(fd);
    atomic_fetch_add(ok && want >= 0 && got >= want ? &s->ok : &s->fail, 1);
  }
  return NULL;
}

static int cmd_plain(int argc, char **argv, void *(*worker)(void *)) {
  if (argc < 7) return 2;
  raise_nofile();
  struct plain_shared s = {.pport = atoi(argv[2]), .oport = atoi(argv[3]), .path = argv[4]};
  int conc = atoi(argv[5]);
  double secs = atof(argv[6]);
  if (argc > 7) s.rate = atol(argv[7]);
  if (conc < 1 || conc > 1024) conc = 1;
  double t0 = now_s();
  s.deadline = t0 + secs;
  pthread_t th[1024];
  for (int i = 0; i < conc; i++) pthread_create(&th[i], NULL, worker, &s);
  for (int i = 0; i < conc; i++) pthread_join(th[i], NULL);
  // ok fail seconds
  printf("%ld %ld %.3f\n", atomic_load(&s.ok), atomic_load(&s.fail), now_s() - t0);
  return 0;
}

static void on_term(int sig) {
  (void)sig;
  _exit(0);
}

static int cmd_hold(int argc, char **argv) {
  if (argc < 7) return 2;
  raise_nofile();
  struct hold_shared s = {.pport = atoi(argv[2]), .sport = atoi(argv[3]), .count = atol(argv[4])};
  int conc = atoi(argv[5]);
  int maxs = atoi(argv[6]);
  if (conc < 1 || conc > 256) conc = 8;
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  signal(SIGALRM, on_term);
  alarm(maxs > 0 ? maxs : 120);
  double t0 = now_s();
  s.deadline = t0 + (maxs > 0 ? maxs : 120);
  pthread_t th[256];
  for (int i = 0; i < conc; i++) pthread_create(&th[i], NULL, hold_worker, &s);
  for (int i = 0; i < conc; i++) pthread_join(th[i], NULL);
  // ready ok fail seconds
  printf("ready %ld %ld %.3f\n", atomic_load(&s.ok), atomic_load(&s.fail), now_s() - t0);
  fflush(stdout);
  for (;;) pause();  // SIGTERM or the alarm ends us; the kernel closes the tunnels
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: tunbench sink|bulk|rate|hold|reset|slow ...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!strcmp(argv[1], "sink")) return cmd_sink(argc, argv);
  if (!strcmp(argv[1], "bulk")) return cmd_bulk(argc, argv);
  if (!strcmp(argv[1], "rate")) return cmd_rate(argc, argv);
  if (!strcmp(argv[1], "hold")) return cmd_hold(argc, argv);
  if (!strcmp(argv[1], "reset")) return cmd_plain(argc, argv, reset_worker);
  if (!strcmp(argv[1], "slow")) return cmd_plain(argc, argv, slow_worker);
  fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
