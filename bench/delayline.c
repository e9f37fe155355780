// A delay line for the relay bench, and the client that times fresh tunnels over it.
//
//   delayline relay PORTFILE TARGETPORT DELAY_MS MAXSECONDS [STATSFILE [HANDSHAKE]]
//   delayline first PROXYPORT SINKPORT COUNT GAP_MS
//
// relay: accepts on an ephemeral 127.0.0.1 port (written to PORTFILE), connects each
// connection to 127.0.0.1:TARGETPORT and delivers every chunk, each way, DELAY_MS after it
// was read, in order; an end of stream travels the same way (as a half-close). Buffers are
// large (up to 64 MiB queued per direction), so a bulk transfer is held back by the delay
// and not by a window. HANDSHAKE 1 (the default) also charges a new connection the round
// trip of its TCP handshake, as a real link would: its first bytes towards the target arrive
// no sooner than three one-way delays after the accept. STATSFILE gets "accepted N open M"
// whenever that changes (at most every 20 ms).
//
// first: COUNT tunnels one after another, GAP_MS apart: CONNECT through the proxy on
// PROXYPORT to the tunbench sink (or, PROXYPORT 0, a plain connection to SINKPORT), then
// "E 64" and 64 bytes, which the sink echoes at once. One line per tunnel: milliseconds
// from the connect to the CONNECT answer's last byte (0 without a proxy) and to the first
// echoed byte; "fail" for a tunnel that did not work.
//
// Everything runs on 127.0.0.1; the relay ends after MAXSECONDS or on SIGTERM.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define CHUNK (256 * 1024)
#define QUEUE_CAP (64u * 1024 * 1024)

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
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

static void nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// ---------------------------------------------------------------- relay

struct chunk {
  struct chunk *next;
  int64_t due;
  size_t len, off;
  int eof;  // the end of the stream: a half-close once due
  char data[];
};

struct pair;
struct dir {
  struct pair *p;
  int from, to;  // descriptors
  struct chunk *head, *tail;
  size_t queued;
  int reading;  // EPOLLIN wanted on from
  int blocked;  // the last write to `to` would block: EPOLLOUT wanted
  int ended;    // the end of the stream was read
  int closed;   // the end of the stream was delivered
  struct dir *anext, *aprev;  // list of directions with queued chunks
  int active;
};

struct pair {
  int a, b;  // a: accepted side, b: towards the target
  struct dir up, down;  // up: a -> b, down: b -> a
  int64_t floor;  // no delivery on up before this (the handshake's round trip)
  int dead;
};

// epoll data: the descriptor's pair and which side it is
struct side {
  struct pair *p;
  int is_b;
};

static int g_ep;
static int64_t g_delay;
static struct dir *g_active;
static long g_accepted, g_open;
static int g_stats_dirty;

static void activate(struct dir *d) {
  if (d->active) return;
  d->active = 1;
  d->aprev = NULL;
  d->anext = g_active;
  if (g_active) g_active->aprev = d;
  g_active = d;
}

static void deactivate(struct dir *d) {
  if (!d->active) return;
  d->active = 0;
  if (d->aprev) d->aprev->anext = d->anext;
  else g_active = d->anext;
  if (d->anext) d->anext->aprev = d->aprev;
}

static struct side *side_of(struct pair *p, int is_b);

// Interest of one descriptor: reading for the direction it feeds, writing for the one it drains.
static void update_interest(struct pair *p, int is_b) {
  int fd = is_b ? p->b : p->a;
  struct dir *feeds = is_b ? &p->down : &p->up, *drains = is_b ? &p->up : &p->down;
  if (p->dead) return;
  if (feeds->ended && drains->closed) {
    // Nothing more to read or write here; left in, its hang-up would keep waking us.
    epoll_ctl(g_ep, EPOLL_CTL_DEL, fd, NULL);
    return;
  }
  uint32_t ev = 0;
  if (feeds->reading) ev |= EPOLLIN;
  if (drains->blocked) ev |= EPOLLOUT;
  struct epoll_event e = {.events = ev, .data.ptr = side_of(p, is_b)};
  epoll_ctl(g_ep, EPOLL_CTL_MOD, fd, &e);
}

// The sides live right after the pair in one allocation.
struct pair_box {
  struct pair p;
  struct side s[2];
};

static struct side *side_of(struct pair *p, int is_b) { return &((struct pair_box *)p)->s[is_b]; }

static void free_queue(struct dir *d) {
  struct chunk *c = d->head;
  while (c) {
    struct chunk *n = c->next;
    free(c);
    c = n;
  }
  d->head = d->tail = NULL;
  d->queued = 0;
  deactivate(d);
}

// Both ends go at once: a reset or an error on either side ends the pair.
static void pair_kill(struct pair *p) {
  if (p->dead) return;
  p->dead = 1;
  free_queue(&p->up);
  free_queue(&p->down);
  struct linger l = {.l_onoff = 1, .l_linger = 0};
  setsockopt(p->a, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  setsockopt(p->b, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  epoll_ctl(g_ep, EPOLL_CTL_DEL, p->a, NULL);
  epoll_ctl(g_ep, EPOLL_CTL_DEL, p->b, NULL);
  close(p->a);
  close(p->b);
  g_open--;
  g_stats_dirty = 1;
  // Freed only after the current batch of events: later events of the batch may name it.
}

static void pair_done_check(struct pair *p) {
  if (p->dead || !p->up.closed || !p->down.closed) return;
  epoll_ctl(g_ep, EPOLL_CTL_DEL, p->a, NULL);
  epoll_ctl(g_ep, EPOLL_CTL_DEL, p->b, NULL);
  close(p->a);
  close(p->b);
  p->dead = 1;
  g_open--;
  g_stats_dirty = 1;
}

static struct pair *g_graveyard[4096];
static int g_graves;

static void bury(struct pair *p) {
  if (g_graves < (int)(sizeof g_graveyard / sizeof *g_graveyard)) g_graveyard[g_graves++] = p;
}

// After any change: both descriptors' interest, the end of a finished pair, a dead one buried.
static void settle(struct pair *p) {
  update_interest(p, 0);
  update_interest(p, 1);
  pair_done_check(p);
  if (p->dead) bury(p);
}

static void enqueue(struct dir *d, const char *buf, size_t n, int eof) {
  struct chunk *c = malloc(sizeof *c + n);
  if (!c) die("malloc");
  c->next = NULL;
  int64_t due = now_ns() + g_delay;
  if (d == &d->p->up && due < d->p->floor) due = d->p->floor;
  c->due = due;
  c->len = n;
  c->off = 0;
  c->eof = eof;
  memcpy(c->data, buf, n);
  if (d->tail) d->tail->next = c;
  else d->head = c;
  d->tail = c;
  d->queued += n;
  activate(d);
}

// Reads what `from` has, into the queue; returns -1 when the pair must go.
static int pump_in(struct dir *d, char *buf) {
  for (int k = 0; k < 8 && d->reading; k++) {
    ssize_t r = recv(d->from, buf, CHUNK, 0);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) return 0;
      return -1;
    }
    if (r == 0) {
      d->ended = 1;
      d->reading = 0;
      enqueue(d, buf, 0, 1);
      return 0;
    }
    enqueue(d, buf, (size_t)r, 0);
    if (d->queued >= QUEUE_CAP) d->reading = 0;
    if (r < CHUNK) return 0;
  }
  return 0;
}

// Writes the chunks that are due; returns -1 when the pair must go.
static int pump_out(struct dir *d, int64_t now) {
  while (d->head && d->head->due <= now) {
    struct chunk *c = d->head;
    if (c->eof) {
      shutdown(d->to, SHUT_WR);
      d->closed = 1;
    } else {
      while (c->off < c->len) {
        ssize_t w = send(d->to, c->data + c->off, c->len - c->off, MSG_NOSIGNAL);
        if (w < 0) {
          if (errno == EAGAIN) {
            d->blocked = 1;
            return 0;
          }
          if (errno == EINTR) continue;
          return -1;
        }
        c->off += (size_t)w;
        d->queued -= (size_t)w;
      }
    }
    d->head = c->next;
    if (!d->head) d->tail = NULL;
    free(c);
  }
  d->blocked = 0;
  if (!d->head) deactivate(d);
  if (!d->ended && d->queued < QUEUE_CAP / 2) d->reading = 1;
  return 0;
}

static void write_stats(const char *path) {
  if (!path) return;
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE *f = fopen(tmp, "w");
  if (!f) return;
  fprintf(f, "accepted %ld open %ld\n", g_accepted, g_open);
  fclose(f);
  rename(tmp, path);
}

static volatile sig_atomic_t g_stop;
static void on_term(int sig) {
  (void)sig;
  g_stop = 1;
}

static int listen_any(void) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) < 0) die("bind");
  if (listen(fd, 4096) < 0) die("listen");
  return fd;
}

static void accept_some(int lfd, int target, int handshake) {
  for (int k = 0; k < 64; k++) {
    int a = accept4(lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a < 0) return;
    int b = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_in t = {.sin_family = AF_INET, .sin_port = htons(target)};
    t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (b < 0 || (connect(b, (struct sockaddr *)&t, sizeof t) < 0 && errno != EINPROGRESS)) {
      if (b >= 0) close(b);
      close(a);
      continue;
    }
    nodelay(a);
    nodelay(b);
    struct pair_box *box = calloc(1, sizeof *box);
    if (!box) die("calloc");
    struct pair *p = &box->p;
    box->s[0].p = p;
    box->s[1].p = p;
    box->s[1].is_b = 1;
    p->a = a;
    p->b = b;
    p->up = (struct dir){.p = p, .from = a, .to = b, .reading = 1};
    p->down = (struct dir){.p = p, .from = b, .to = a, .reading = 1};
    // The client's first flight would leave after the SYN's round trip and take one more
    // one-way delay to arrive.
    p->floor = handshake ? now_ns() + 3 * g_delay : 0;
    struct epoll_event ea = {.events = EPOLLIN, .data.ptr = &box->s[0]};
    struct epoll_event eb = {.events = EPOLLIN, .data.ptr = &box->s[1]};
    epoll_ctl(g_ep, EPOLL_CTL_ADD, a, &ea);
    epoll_ctl(g_ep, EPOLL_CTL_ADD, b, &eb);
    g_accepted++;
    g_open++;
    g_stats_dirty = 1;
  }
}

static int cmd_relay(int argc, char **argv) {
  if (argc < 6) return 2;
  const char *portfile = argv[2];
  int target = atoi(argv[3]);
  g_delay = (int64_t)(atof(argv[4]) * 1e6);
  int maxs = atoi(argv[5]);
  const char *stats = argc > 6 ? argv[6] : NULL;
  int handshake = argc > 7 ? atoi(argv[7]) : 1;
  raise_nofile();
  signal(SIGTERM, on_term);
  signal(SIGINT, on_term);
  int lfd = listen_any();
  struct sockaddr_in la;
  socklen_t al = sizeof la;
  getsockname(lfd, (struct sockaddr *)&la, &al);
  g_ep = epoll_create1(EPOLL_CLOEXEC);
  if (g_ep < 0) die("epoll_create1");
  struct epoll_event le = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(g_ep, EPOLL_CTL_ADD, lfd, &le);
  write_stats(stats);
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.tmp", portfile);
  FILE *f = fopen(tmp, "w");
  if (!f) die("portfile");
  fprintf(f, "%d\n", ntohs(la.sin_port));
  fclose(f);
  rename(tmp, portfile);

  char *buf = malloc(CHUNK);
  struct epoll_event evs[256];
  int64_t end = now_ns() + (int64_t)(maxs > 0 ? maxs : 3600) * 1000000000;
  int64_t stats_at = 0;
  while (!g_stop && now_ns() < end) {
    // Sleep until the earliest chunk is due (each queue is in due order), at most 100 ms.
    int64_t now = now_ns(), wake = now + 100000000;
    for (struct dir *d = g_active; d; d = d->anext)
      if (!d->blocked && d->head->due < wake) wake = d->head->due;
    struct timespec ts = {0, 0};
    if (wake > now) {
      ts.tv_sec = (wake - now) / 1000000000;
      ts.tv_nsec = (wake - now) % 1000000000;
    }
    int n = epoll_pwait2(g_ep, evs, 256, &ts, NULL);
    if (n < 0 && errno != EINTR) die("epoll_pwait2");
    for (int i = 0; i < n; i++) {
      struct side *s = evs[i].data.ptr;
      if (!s) {
        accept_some(lfd, target, handshake);
        continue;
      }
      struct pair *p = s->p;
      if (p->dead) continue;
      struct dir *feeds = s->is_b ? &p->down : &p->up, *drains = s->is_b ? &p->up : &p->down;
      uint32_t ev = evs[i].events;
      int bad = (ev & EPOLLERR) != 0;
      if (!bad && (ev & EPOLLOUT)) drains->blocked = 0;  // pump_out below tries again
      if (!bad && (ev & (EPOLLIN | EPOLLHUP))) {
        if (feeds->reading) bad = pump_in(feeds, buf) < 0;
        else if ((ev & EPOLLHUP) && !(feeds->ended && drains->closed)) bad = 1;
      }
      if (!bad) bad = pump_out(drains, now_ns()) < 0;
      if (bad) pair_kill(p);
      settle(p);
    }
    // Deliveries that fell due.
    now = now_ns();
    for (struct dir *d = g_active, *next; d; d = next) {
      next = d->anext;
      if (d->blocked || d->head->due > now) continue;
      struct pair *p = d->p;
      if (pump_out(d, now) < 0) pair_kill(p);
      // A pair's other direction may be next in the list: it goes with the pair.
      if (p->dead && next && next->p == p) next = next->anext;
      settle(p);
    }
    for (int i = 0; i < g_graves; i++) free(g_graveyard[i]);
    g_graves = 0;
    if (g_stats_dirty && now_ns() - stats_at > 20000000) {
      write_stats(stats);
      g_stats_dirty = 0;
      stats_at = now_ns();
    }
  }
  write_stats(stats);
  return 0;
}

// ---------------------------------------------------------------- first

static int connect_port(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  nodelay(fd);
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
    n -= (size_t)w;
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
    n -= (size_t)r;
  }
  return 0;
}

// One timed tunnel: 0 and the two times in ms, or -1.
static int one_tunnel(int pport, int sport, double *t_connect, double *t_first) {
  int64_t t0 = now_ns();
  int fd = connect_port(pport ? pport : sport);
  if (fd < 0) return -1;
  *t_connect = 0;
  if (pport) {
    char req[256];
    int n = snprintf(req, sizeof req, "CONNECT 127.0.0.1:%d HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n",
                     sport, sport);
    if (write_all(fd, req, (size_t)n) < 0) goto fail;
    // The answer head byte by byte up to its blank line: no tunnel byte is taken here.
    char head[4096];
    size_t hl = 0;
    for (;;) {
      if (hl >= sizeof head - 1 || read_full(fd, head + hl, 1) < 0) goto fail;
      hl++;
      head[hl] = 0;
      if (hl >= 4 && memcmp(head + hl - 4, "\r\n\r\n", 4) == 0) break;
    }
    if (strncmp(head, "HTTP/1.", 7) != 0 || strncmp(head + 9, "200", 3) != 0) goto fail;
    *t_connect = (now_ns() - t0) / 1e6;
  }
  char msg[69] = "E 64\n";
  memset(msg + 5, 'x', 64);
  char back[64];
  if (write_all(fd, msg, sizeof msg) < 0 || read_full(fd, back, 1) < 0) goto fail;
  *t_first = (now_ns() - t0) / 1e6;
  if (read_full(fd, back + 1, 63) < 0 || memcmp(back, msg + 5, 64) != 0) goto fail;
  close(fd);
  return 0;
fail:
  close(fd);
  return -1;
}

static int cmd_first(int argc, char **argv) {
  if (argc < 6) return 2;
  int pport = atoi(argv[2]), sport = atoi(argv[3]), count = atoi(argv[4]);
  int gap = atoi(argv[5]);
  for (int i = 0; i < count; i++) {
    double tc = 0, tf = 0;
    if (one_tunnel(pport, sport, &tc, &tf) < 0) printf("fail\n");
    else printf("%.3f %.3f\n", tc, tf);
    fflush(stdout);
    if (gap > 0 && i + 1 < count) usleep((useconds_t)gap * 1000);
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: delayline relay|first ...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  if (!strcmp(argv[1], "relay")) return cmd_relay(argc, argv);
  if (!strcmp(argv[1], "first")) return cmd_first(argc, argv);
  fprintf(stderr, "unknown command %s\n", argv[1]);
  return 2;
}
