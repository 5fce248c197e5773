// Holds each packet of a netfilter queue a fixed time: link delay where the kernel has no netem.
//
//   delay_queue QUEUE DELAY_MICROSECONDS MAX_SECONDS
//
// Packets leave in the order they came (the delay is the same for all), each about
// DELAY_MICROSECONDS after it reached this program. It stops by itself after MAX_SECONDS,
// or on SIGTERM / SIGINT; queued packets then go at once.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>

enum { kCapacity = 1 << 16, kNanosPerSecond = 1000000000 };

typedef struct {
  uint32_t id;
  int64_t due;
} Held;

static Held held[kCapacity];
static size_t head, count;
static int64_t delayNanos;
static volatile sig_atomic_t stopping;

static int64_t now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * kNanosPerSecond + t.tv_nsec;
}

static int onPacket(struct nfq_q_handle *queue, struct nfgenmsg *message, struct nfq_data *packet,
                    void *data) {
  (void)message;
  (void)data;
  struct nfqnl_msg_packet_hdr *header = nfq_get_msg_packet_hdr(packet);
  if (!header) return 0;
  uint32_t id = ntohl(header->packet_id);
  if (count == kCapacity) {
    // Never reached at benchmark loads; letting one through late beats stalling the link.
    return nfq_set_verdict(queue, id, NF_ACCEPT, 0, NULL);
  }
  held[(head + count) % kCapacity] = (Held){id, now() + delayNanos};
  ++count;
  return 0;
}

static void release(struct nfq_q_handle *queue, int64_t until) {
  while (count && held[head].due <= until) {
    nfq_set_verdict(queue, held[head].id, NF_ACCEPT, 0, NULL);
    head = (head + 1) % kCapacity;
    --count;
  }
}

static void onSignal(int signal) {
  (void)signal;
  stopping = 1;
}

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s QUEUE DELAY_MICROSECONDS MAX_SECONDS\n", argv[0]);
    return 2;
  }
  int queueNumber = atoi(argv[1]);
  delayNanos = atoll(argv[2]) * 1000;
  int64_t end = now() + atoll(argv[3]) * kNanosPerSecond;

  struct sigaction action = {.sa_handler = onSignal};
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);
  // The default 50 us of timer slack would add itself to every delay.
  prctl(PR_SET_TIMERSLACK, 1UL);

  struct nfq_handle *handle = nfq_open();
  if (!handle) {
    perror("nfq_open");
    return 1;
  }
  struct nfq_q_handle *queue = nfq_create_queue(handle, queueNumber, onPacket, NULL);
  if (!queue) {
    perror("nfq_create_queue");
    return 1;
  }
  // Only the packet id is needed: no payload is copied to user space.
  if (nfq_set_mode(queue, NFQNL_COPY_META, 0) < 0 || nfq_set_queue_maxlen(queue, kCapacity) < 0) {
    perror("nfq_set_mode");
    return 1;
  }
  int fd = nfq_fd(handle);
  nfnl_rcvbufsiz(nfq_nfnlh(handle), 8 << 20);
  int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
  printf("ready\n");
  fflush(stdout);

  char buffer[4096] __attribute__((aligned));
  while (!stopping) {
    int64_t current = now();
    if (current >= end) break;
    release(queue, current);
    int64_t wait = end - current;
    if (count && held[head].due - current < wait) wait = held[head].due - current;
    struct timespec timeout = {wait / kNanosPerSecond, wait % kNanosPerSecond};
    struct pollfd readable = {fd, POLLIN, 0};
    int ready = ppoll(&readable, 1, &timeout, NULL);
    if (ready < 0 && errno != EINTR) {
      perror("ppoll");
      break;
    }
    if (ready <= 0) continue;
    for (;;) {
      ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) break;
      nfq_handle_packet(handle, buffer, (int)got);
    }
  }
  release(queue, INT64_MAX);
  nfq_destroy_queue(queue);
  nfq_close(handle);
  return 0;
}
