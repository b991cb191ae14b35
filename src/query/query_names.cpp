/*
 * Turns stored key values into text for display. key_text chooses by the kind of key and passes
 * protocols to protocol_name and applications to app_name, which splits the number by ranges and
 * in turn uses service and protocol_name. Names of user-defined applications come from the map
 * that load_app_names fills. Other names may come from the system's protocol and service
 * databases, so the text can differ between hosts.
 */
#include "query/query_names.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstdlib>

#include "classify/app_classify.h"
#include "core/helpers.h"

// After a failed query the map is empty, and app_name then shows "application N" instead of a
// name.
std::map<uint32_t, std::string> load_app_names(DbSession** db) {
  std::map<uint32_t, std::string> names;
  MYSQL_RES* res = db_select(db, "SELECT id,name FROM x_app", 1);
  if (res == nullptr) return names;
  while (MYSQL_ROW row = db_fetch_row(res))
    if (row[0] != nullptr && row[1] != nullptr)
      names[static_cast<uint32_t>(strtoul(row[0], nullptr, 10))] = row[1];
  db_free_result(res);
  return names;
}

std::string protocol_name(unsigned proto) {
  // The common ones without /etc/protocols, which a minimal system may lack.
  switch (proto) {
    case 1:
      return "icmp";
    case 2:
      return "igmp";
    case 6:
      return "tcp";
    case 17:
      return "udp";
    case 47:
      return "gre";
    case 50:
      return "esp";
    case 51:
      return "ah";
    case 58:
      return "ipv6-icmp";
    case 89:
      return "ospf";
    case 132:
      return "sctp";
    default:
      break;
  }
  struct protoent entry {};
  struct protoent* found = nullptr;
  char buf[1024];
  // A return of 0 with found still null means that no entry exists, so both are tested. The name
  // points into buf and is copied into the returned string before buf goes away.
  if (getprotobynumber_r(static_cast<int>(proto), &entry, buf, sizeof buf, &found) == 0 && found != nullptr)
    return found->p_name;
  return "proto " + std::to_string(proto);
}

namespace {

std::string service(unsigned port, const char* proto) {
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[1024];
  std::string out = std::string(proto) + "/" + std::to_string(port);
  // The lookup expects the port in network byte order. Without an entry the text stays plain, such
  // as "tcp/50001".
  if (getservbyport_r(htons(static_cast<uint16_t>(port)), proto, &entry, buf, sizeof buf, &found) == 0 &&
      found != nullptr)
    out += " (" + std::string(found->s_name) + ")";
  return out;
}

}  // namespace

// The ranges are tested from the highest base down, so each test may rely on the ones above it
// having failed.
std::string app_name(uint32_t app, const std::map<uint32_t, std::string>& user_apps) {
  if (app >= kAppRuleBase) {
    auto it = user_apps.find(app - kAppRuleBase);
    return it != user_apps.end() ? it->second : "application " + std::to_string(app - kAppRuleBase);
  }
  // The offset holds type * 256 + code: 2048 gives type 8 code 0.
  if (app >= kAppIcmpBase)
    return "icmp type " + std::to_string((app - kAppIcmpBase) / 256) + " code " +
           std::to_string((app - kAppIcmpBase) % 256);
  if (app >= kAppUdpBase) return service(app - kAppUdpBase, "udp");
  // Must come before the next test, which would otherwise take this value for a protocol number.
  if (app == kAppUnknown) return "unknown";
  if (app >= kAppOtherBase) return protocol_name(app - kAppOtherBase);
  if (app < 65536) return service(app, "tcp");
  return std::to_string(app);
}

std::string key_text(KeyKind kind, const std::string& stored,
                     const std::map<uint32_t, std::string>& user_apps) {
  // Used by the numeric kinds only; the IPv6 branch reads the text itself.
  const unsigned long long v = strtoull(stored.c_str(), nullptr, 10);
  switch (kind) {
    case KeyKind::kRouter:
      // An exporter that sent over IPv6 comes as the hex text of rt6.
      if (stored.size() == 32) return key_text(KeyKind::kIpv6, stored, user_apps);
      // A router stored as a decimal number is shown as an IPv4 address.
      [[fallthrough]];
    case KeyKind::kIpv4: {
      char buf[20];
      return ip_to_string(static_cast<uint32_t>(v), buf);
    }
    case KeyKind::kIpv6: {
      if (stored.size() != 32) return stored;
      unsigned char bytes[16];
      // Two hex digits make one byte, so "2001..." starts with 0x20, 0x01. The text must be hex:
      // stoul throws where it finds no digit.
      for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(stored.substr(2 * i, 2), nullptr, 16));
      char buf[INET6_ADDRSTRLEN];
      return inet_ntop(AF_INET6, bytes, buf, sizeof buf) ? buf : stored;
    }
    case KeyKind::kProto:
      return protocol_name(static_cast<unsigned>(v));
    case KeyKind::kApp:
      return app_name(static_cast<uint32_t>(v), user_apps);
    case KeyKind::kAs:
      return "AS" + stored;
    case KeyKind::kPort:
    case KeyKind::kIface:
      return stored;
  }
  return stored;
}
