#include "worker/worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "classify/app_classify.h"
#include "collector/worker_collector.h"
#include "core/child.h"
#include "core/clock_guard.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/port_sockets.h"
#include "core/settings.h"
#include "db/child_session.h"
#include "decode/template_state.h"
#include "decode/v9_ipfix_template_store.h"
#include "flow/process_flow.h"
#include "receive/receive_batch.h"
#include "receive/receive_pump.h"
#include "worker/worker_metrics.h"
#include "worker/worker_tasks.h"

namespace {

constexpr int kDatagramMax = 9999;
constexpr int kReceiveBatch = 64;  // datagrams already queued in the kernel taken in one pass

FlowBatch g_batch;
uint8_t g_buffers[kReceiveBatch][kDatagramMax];

void flush_batch(WorkerCollector* c, FlowBatch* batch) {
  if (batch->count > 0 && ring_append(&g_worker.ring, &c->counters, batch->records, batch->count) != 0) {
    worker_exit(1);
  }
  batch->count = 0;
}

// How the next pass starts. Under steady traffic, datagrams that arrive one by one would each cost a
// wake-up, two receive calls and a lock hold; after a pass that found some, the worker lets the next
// ones gather for a moment instead (their flows wait no longer than that), and after a receive call
// that found many it reads again at once. Only when nothing has come does it wait in select.
enum class NextPass { kWait, kReadNow, kGather };
NextPass g_next = NextPass::kWait;
constexpr long kGatherNanos = 4000000;

mmsghdr g_messages[kReceiveBatch];
iovec g_vectors[kReceiveBatch];
sockaddr_in6 g_sources[kReceiveBatch];  // holds a sender of either family
ReceivedDatagram g_datagrams[kReceiveBatch];

// Datagrams already queued in the kernel, at most a batch; 0 when none (or on an error).
int receive_queued() {
  for (int i = 0; i < kReceiveBatch; ++i) {
    g_vectors[i] = {g_buffers[i], kDatagramMax};
    g_messages[i].msg_hdr = msghdr{};
    g_messages[i].msg_hdr.msg_name = &g_sources[i];
    g_messages[i].msg_hdr.msg_namelen = sizeof g_sources[i];
    g_messages[i].msg_hdr.msg_iov = &g_vectors[i];
    g_messages[i].msg_hdr.msg_iovlen = 1;
  }
  const int got = recvmmsg(g_worker.socket, g_messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
  return got > 0 ? got : 0;
}

// Hands the `got` datagrams of the last receive call to the collectors; 0, or -1 when the ring lock
// failed.
int handle_received(int got) {
  int count = 0;
  for (int i = 0; i < got; ++i) {
    // A longer datagram arrives cut to the buffer, as recvfrom would cut it.
    if (g_messages[i].msg_len == 0) continue;
    ReceivedDatagram& d = g_datagrams[count++];
    d.data = g_buffers[i];
    d.length = g_messages[i].msg_len;
    d.exporter = exporter_from_sockaddr(reinterpret_cast<const sockaddr*>(&g_sources[i]), &d.exporter_port);
  }
  return receive_batch(g_datagrams, count);
}

void receive_step() {
  if (g_worker.socket <= 0) {
    // No socket yet: wait for the next socket check, a second at a time so signals are seen.
    for (int i = 0; i < 30 && !child_stopping(); ++i) sleep_seconds(1);
    return;
  }
  int got = 0;
  if (g_next != NextPass::kWait) {
    if (g_next == NextPass::kGather) sleep_nanos(0, kGatherNanos);
    got = receive_queued();
  }
  if (got == 0) {
    g_next = NextPass::kWait;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(g_worker.socket, &readable);
    timeval timeout{2, 0};
    if (select(g_worker.socket + 1, &readable, nullptr, nullptr, &timeout) <= 0) return;
    got = receive_queued();
  }
  if (handle_received(got) != 0) worker_exit(1);
  // A pass that found many is already behind the traffic: no pause then, lest the socket buffer fill.
  if (got > 0) g_next = got >= kReceiveBatch / 2 ? NextPass::kReadNow : NextPass::kGather;
}

constexpr int kDrainSeconds = 2;
constexpr long kLastLookNanos = 20000000;

// A stopping worker still owns what the kernel queued on its socket: those datagrams reached an open
// socket and are taken like any others before it closes. First the socket is connected to its own
// loopback address, which nothing else can send from: the port then matches no socket for new
// datagrams (the kernel counts them as reaching no port and answers port unreachable, as after the
// close), while the ones already queued stay to be read. So the queue only shrinks and the drain
// ends; the time limit is for a socket that could not be detached (and stays well within the
// master's stop grace). Returns the datagrams taken.
long drain_socket() {
  if (udp_port_detach(g_worker.socket, g_worker.port) != 0) {
    log_write(4, "can't detach udp socket from new datagrams - port %d", g_worker.port);
  }
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  long taken = 0;
  bool looked_again = false;
  for (;;) {
    const int got = receive_queued();
    if (got == 0 && !looked_again) {
      // A datagram the kernel matched to the socket just before it was detached may still be on its
      // way into the queue: one more look after a moment.
      looked_again = true;
      sleep_nanos(0, kLastLookNanos);
      continue;
    }
    if (got == 0) return taken;
    taken += got;
    if (handle_received(got) != 0) return taken;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed_ns =
        (static_cast<int64_t>(now.tv_sec) - start.tv_sec) * 1000000000 + (now.tv_nsec - start.tv_nsec);
    if (elapsed_ns >= int64_t{kDrainSeconds} * 1000000000) {
      log_write(4, "udp socket drain cut short after %ld datagrams - port %d", taken, g_worker.port);
      return taken;
    }
  }
}

void socket_check() {
  worker_socket_acquire();
}

// Datagrams the receive pump took while a statement ran: handed on before the socket is read again.
int deliver_pumped(const ReceivedDatagram* datagrams, int count) {
  if (receive_batch(datagrams, count) != 0) worker_exit(1);
  return 0;
}

// The database work of the worker runs with its socket read by the pump, however long the server
// takes to answer (bounded by the session's timeouts).
void with_socket_read(void (*task)()) {
  const bool held = pump_hold_begin(g_worker.socket);
  task();
  if (held) pump_hold_end(deliver_pumped, kReceiveBatch);
}

void reload_now() {
  collector_reload_now();
}

void reload_task() {
  with_socket_read(reload_now);
}

void stats_task() {
  with_socket_read(worker_stats_task);
}

bool has_state_dir() {
  return g_settings.state_dir != nullptr && g_settings.state_dir[0] != '\0';
}

// Before any collector exists and any datagram is read: the collectors created by the first reload
// take their templates from it.
void load_templates(int port) {
  templates_set_expiry(g_settings.template_expiry);
  process_flow_set_exporter_sampling(g_settings.exporter_sampling != 0);
  if (has_state_dir()) template_state_load(g_settings.state_dir, port);
}

void worker_start(int port) {
  memset(&g_worker, 0, sizeof g_worker);
  g_worker.port = port;
  g_worker.ring.sem_id = -1;
  g_worker.ring.shm_id = -1;
  g_batch.count = 0;
  g_batch.flush = flush_batch;
  g_worker.batch = &g_batch;
  child_start('w', port, "Worker %d started ...", worker_exit);
  load_templates(port);
  child_open_session();
  g_worker.collectors = avltree_create(nullptr, avl_cmp_i32, collector_destroy);
  if (g_worker.collectors == nullptr) {
    log_write(3, "error while initializing collector tree");
    worker_exit(1);
  }
  if (ring_attach(g_settings.ipc_key, static_cast<uint32_t>(g_settings.shm_size), g_settings.slot_count,
                  &g_worker.ring) != 0) {
    worker_exit(1);
  }
  app_init();
}

}  // namespace

void worker_main(int port) {
  worker_start(port);
  clock_guard stats{};
  clock_guard reload{};
  clock_guard sockets{};
  clock_guard parent{};
  clock_guard metrics{};
  clock_guard_start(&stats, 20, stats_task);
  clock_guard_start(&metrics, 1, worker_metrics_publish);
  // The first reload creates the collectors and takes the port's socket; until the first receive
  // below, whatever arrives waits in the socket's kernel queue.
  clock_guard_start(&reload, 10, reload_task);
  clock_guard_start(&sockets, 10, socket_check);
  clock_guard_start(&parent, 5, child_parent_check);
  // State that outlives a worker (such as what its collectors learnt from their exporters) is
  // loaded here: the collectors exist, and nothing has been read yet.
  ring_touch(&g_worker.ring);
  for (;;) {
    child_poll_signals();
    clock_guard_poll(&reload);
    clock_guard_poll(&stats);
    clock_guard_poll(&parent);
    clock_guard_poll(&sockets);
    clock_guard_poll(&metrics);
    receive_step();
  }
}

void worker_exit(int status) {
  if (g_worker.exiting) return;
  g_worker.exiting = true;
  // Ending in the middle of a statement (no collector left, a failed filter load): what the pump
  // took is handed on like what the socket still holds.
  if (pump_holding()) pump_hold_end(deliver_pumped, kReceiveBatch);
  receive_batch_flush();
  // Only a stop takes the queue: a failing worker could not store it, and one left without
  // collectors has nobody to take it for. And only when the socket closes after it: the master's
  // socket stays open (a restart in place, a worker stopped by hand), and the next worker reads on.
  const bool stop = status == 0 && child_stopping() && g_worker.collectors != nullptr;
  const bool closes = !g_worker.socket_kept || child_stop_value() == kStopPortClosing;
  if (stop && closes && g_worker.socket > 0) {
    const long taken = drain_socket();
    log_write(5, "udp socket drained - %ld datagrams", taken);
  }
  if (g_worker.socket > 0) {
    close(g_worker.socket);
    g_worker.socket = 0;
    log_write(5, "udp socked closed");
  }
  // The counters of the last pass and of the drain (full-ring drops among them) reach x_stat.
  if (stop) worker_stats_task();
  if (has_state_dir()) template_state_save(g_settings.state_dir, g_worker.port, g_worker.collectors);
  avltree_destroy(g_worker.collectors);
  g_worker.collectors = nullptr;
  ring_detach(&g_worker.ring);
  db_close(&g_child.db, 0);
  log_write(0, "Worker %d finished", g_worker.port);
  exit(status);
}
