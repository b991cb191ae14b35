#include "main/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/settings.h"
#include "main/master.h"

namespace {

constexpr int kKept[] = {CAP_NET_RAW, CAP_NET_BIND_SERVICE};
constexpr uint32_t kKeptMask = 1u << CAP_NET_RAW | 1u << CAP_NET_BIND_SERVICE;  // both below 32

struct CapSets {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
};

bool get_caps(CapSets* c) {
  return syscall(SYS_capget, &c->header, c->data) == 0;
}

// Sets the permitted and inheritable sets to `mask` and the effective set to `effective`
// (capabilities below 32 only).
bool set_caps(uint32_t mask, uint32_t effective) {
  CapSets c;
  c.data[0].effective = effective & mask;
  c.data[0].permitted = mask;
  c.data[0].inheritable = mask;
  return syscall(SYS_capset, &c.header, c.data) == 0;
}

bool set_caps(uint32_t mask) {
  return set_caps(mask, mask);
}

// No later execve can gain rights through a set-user-id or file-capability program: a process that
// parses network input and runs a module or a helper never turns that into more than it holds.
void set_no_new_privs() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) log_write(4, "cannot set no_new_privs [%d]", errno);
}

bool has_permitted(int cap) {
  CapSets c;
  return get_caps(&c) && (c.data[cap / 32].permitted & (1u << (cap % 32))) != 0;
}

// Ambient capabilities survive the execve of a restart, which an account without root needs to
// keep them.
void raise_ambient() {
  for (int cap : kKept) prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
}

// Without root: nothing to switch; tell what the rights do not allow.
void report_unprivileged() {
  const uid_t uid = geteuid();
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  const char* name =
      getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr ? found->pw_name : "?";
  log_write(5, "running as user %s (uid %u) from the start", name, static_cast<unsigned>(uid));
  const char* wanted = g_settings.user;
  if (wanted != nullptr && wanted[0] != '\0' && strcmp(wanted, name) != 0) {
    log_write(4, "not started as root: cannot switch to user %s, staying %s", wanted, name);
  }
  if (!has_permitted(CAP_NET_RAW)) {
    log_write(4,
              "without CAP_NET_RAW: no automatic collectors and no forwarding with the exporter's address");
  }
  if (!has_permitted(CAP_NET_BIND_SERVICE)) {
    log_write(4, "without CAP_NET_BIND_SERVICE: no collectors on ports below 1024");
  }
  // What this process holds may be raised for effective use and kept across a restart.
  CapSets c;
  if (get_caps(&c)) {
    const uint32_t held = c.data[0].permitted & kKeptMask;
    if (set_caps(held)) {
      for (int cap : kKept) {
        if ((held & (1u << cap)) != 0) prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, cap, 0, 0);
      }
    }
  }
}

// The segment and the semaphore set move to the account, so that its processes attach them and the
// master can remove them at its end.
bool hand_over_ipc(uid_t uid, gid_t gid) {
  shmid_ds shm{};
  if (shmctl(g_master.ring.shm_id, IPC_STAT, &shm) != 0) return false;
  shm.shm_perm.uid = uid;
  shm.shm_perm.gid = gid;
  if (shmctl(g_master.ring.shm_id, IPC_SET, &shm) != 0) return false;
  semid_ds sem{};
  if (semctl(g_master.ring.sem_id, 0, IPC_STAT, &sem) != 0) return false;
  sem.sem_perm.uid = uid;
  sem.sem_perm.gid = gid;
  return semctl(g_master.ring.sem_id, 0, IPC_SET, &sem) == 0;
}

void hand_over_pidfile(const char* user, uid_t uid, gid_t gid) {
  const char* path = g_settings.pidfile;
  if (path == nullptr || path[0] == '\0') return;
  // Through the descriptor of the file itself: a link put in its place meanwhile is not followed.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat own {};
  const bool plain = fd >= 0 && fstat(fd, &own) == 0 && S_ISREG(own.st_mode) && own.st_nlink == 1;
  const bool given = plain && fchown(fd, uid, gid) == 0;
  const int error = errno;
  if (fd >= 0) close(fd);
  if (!given) {
    log_write(4, "cannot hand pid file %s to user %s [%d]", path, user, plain ? error : ELOOP);
    return;
  }
  std::string directory(path);
  const size_t slash = directory.rfind('/');
  directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : directory.substr(0, slash));
  struct stat st {};
  if (stat(directory.c_str(), &st) == 0 && st.st_uid != uid && (st.st_mode & S_IWOTH) == 0 &&
      !(st.st_gid == gid && (st.st_mode & S_IWGRP) != 0)) {
    log_write(4, "user %s cannot write to %s: the pid file will stay behind at exit", user,
              directory.c_str());
  }
}

}  // namespace

void privileges_drop() {
  set_no_new_privs();
  if (geteuid() != 0) {
    report_unprivileged();
    return;
  }
  const char* user = g_settings.user;
  if (user == nullptr || user[0] == '\0') {
    log_write(4,
              "running as root: the processes that face the network (the workers reading export "
              "datagrams, the metrics endpoint) run as root; set user in [main] to run them as an "
              "unprivileged account");
    return;
  }
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  if (getpwnam_r(user, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    log_write(3, "cannot run as user %s: no such account", user);
    master_shutdown(1);
  }
  const uid_t uid = found->pw_uid;
  const gid_t gid = found->pw_gid;
  if (uid == 0) {
    log_write(4, "user %s is root: nothing to switch", user);
    return;
  }
  if (!hand_over_ipc(uid, gid)) {
    log_write(3, "cannot hand the shared memory ring to user %s [%d]", user, errno);
    master_shutdown(1);
  }
  hand_over_pidfile(user, uid, gid);
  // Keep the permitted capabilities through the change of user, then narrow them to the two kept.
  if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(1, &gid) != 0 || setresgid(gid, gid, gid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    log_write(3, "cannot switch to user %s [%d]", user, errno);
    master_shutdown(1);
  }
  prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
  if (!set_caps(kKeptMask)) {
    log_write(3, "cannot keep CAP_NET_RAW and CAP_NET_BIND_SERVICE [%d]", errno);
    master_shutdown(1);
  }
  raise_ambient();
  if (setuid(0) == 0) {
    log_write(3, "could regain root after switching to user %s", user);
    master_shutdown(1);
  }
  log_write(5, "running as user %s (uid %u, gid %u) with CAP_NET_RAW and CAP_NET_BIND_SERVICE", user,
            static_cast<unsigned>(uid), static_cast<unsigned>(gid));
}

void privileges_child(bool worker) {
  set_no_new_privs();
  // A child of a master still running as root is left as it is: there is no account to keep it in.
  if (getuid() == 0) return;
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  CapSets c;
  const uint32_t held = get_caps(&c) ? c.data[0].permitted & kKeptMask : 0;
  // A worker raises them only around the socket calls that need them (core/net_caps.h).
  set_caps(worker ? held : 0, 0);
}
