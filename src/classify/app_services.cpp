// The ports that the system services database lists, read once per worker.
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "classify/app_classify.h"

namespace {
AppServices g_services;
}

const AppServices* app_services() {
  return &g_services;
}

int app_init() {
  g_services.tcp.reset();
  g_services.udp.reset();
  setservent(1);
  while (const servent* s = getservent()) {
    uint16_t port = ntohs(static_cast<uint16_t>(s->s_port));
    if (strcmp(s->s_proto, "tcp") == 0) {
      g_services.tcp.set(port);
    } else if (strcmp(s->s_proto, "udp") == 0) {
      g_services.udp.set(port);
    }
  }
  endservent();
  return 0;
}
