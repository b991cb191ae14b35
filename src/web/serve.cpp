// velmctl serve: the read-only web view. libmicrohttpd answers on one thread of its own, which
// alone uses the database sessions: requests are answered one after the other, each statement
// bounded in time (by the server, or on this side where the server cannot), each request bounded
// in statements, each flow-table read bounded by the tables' row counts. A client gets a deadline
// for its request that its bytes do not move, and one address a bounded number of connections.
#include "web/serve.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "admin/ctl_args.h"
#include "admin/ctl_output.h"
#include "core/http_guard.h"
#include "core/settings.h"
#include "db/statement_limits.h"
#include "web/web_api.h"

namespace {

// The defaults quoted here do not follow the code by themselves: 500 statements, 10 seconds and 8
// connections are set in Server, the address and the library directory in cmd_serve. Change both
// places together.
const char kHelp[] =
    "usage: velmctl serve [--listen ADDRESS:PORT] [--token-file FILE] [--allow-host HOST:PORT] [--max-rows "
    "N]\n"
    "                     [--query-timeout SECONDS] [--max-statements N] [--request-seconds SECONDS]\n"
    "                     [--per-address N] [--tls-cert FILE --tls-key FILE] [--web-dir DIR] [--js-dir DIR]\n"
    "                     [DATABASE OPTIONS]\n"
    "A read-only web view of the traffic: collectors, traffic graphs with their top talkers,\n"
    "anomalies and incidents, and the same answers as JSON under /api/ (collectors, traffic, top,\n"
    "anomalies, incidents). It runs in the foreground until SIGINT or SIGTERM.\n"
    "  --listen         127.0.0.1:8080 (default), [::1]:8080; anything but loopback needs --token-file\n"
    "  --token-file     a file holding the access token: requests then need \"Authorization: Bearer\n"
    "                   TOKEN\" or HTTP basic authentication with the token as password (any user).\n"
    "                   The file must not be readable by others.\n"
    "  --allow-host     a further Host header to answer without a token (a reverse proxy's name)\n"
    "  --max-rows       a flow-table query that would read more rows is refused (default 50000000)\n"
    "  --query-timeout  seconds a statement may run (default 30)\n"
    "  --max-statements statements one request may run (default 500)\n"
    "  --request-seconds seconds a client has to send its request and take its answer, however it\n"
    "                   trickles its bytes (default 10)\n"
    "  --per-address    connections of one client address, all of loopback counting as one (default 8);\n"
    "                   a further one closes the address's oldest\n"
    "  --tls-cert       serve HTTPS with this certificate (PEM), with --tls-key: its private key (PEM,\n"
    "                   not readable by others)\n"
    "  --web-dir        the pages (default " VELM_WEB_DIR
    ")\n"
    "  --js-dir         Debian's JavaScript libraries (default /usr/share/javascript)\n"
    "Database options: -c FILE (velmd.conf), --host, --port, --database, --user.\n"
    "Needs SELECT on the x_ tables and the flow tables (an account with SELECT only will do).\n";

struct StaticFile {
  const char* url;
  bool library;  // under --js-dir rather than --web-dir
  const char* file;
  const char* type;
};

// Only these files are served: no path from a request ever reaches the file system.
const StaticFile kFiles[] = {
    {"/", false, "index.html", "text/html; charset=utf-8"},
    {"/index.html", false, "index.html", "text/html; charset=utf-8"},
    {"/collector.html", false, "collector.html", "text/html; charset=utf-8"},
    {"/incidents.html", false, "incidents.html", "text/html; charset=utf-8"},
    {"/velm.js", false, "velm.js", "text/javascript; charset=utf-8"},
    {"/velm.css", false, "velm.css", "text/css; charset=utf-8"},
    {"/javascript/dygraphs/dygraph.min.js", true, "dygraphs/dygraph.min.js",
     "text/javascript; charset=utf-8"},
    {"/javascript/dygraphs/dygraph.min.css", true, "dygraphs/dygraph.min.css", "text/css; charset=utf-8"},
};

// 16 parameters pass and the 17th is refused. The length limit applies to a name and to a value
// separately.
constexpr unsigned kMaxParams = 16;
constexpr size_t kMaxParamLength = 256;

// Everything the callbacks need, handed to them as cls. cmd_serve fills it before the daemon
// starts and does not change it again until the daemon has stopped, so the fields need no lock. An
// empty token means that no login is asked for.
struct Server {
  DbSession* db = nullptr;
  std::map<int, DbSession*> separate;  // flow-table sessions of other database ids
  WebLimits limits;
  std::string token;
  std::string web_dir;
  std::string js_dir;
  std::vector<std::string> hosts;  // Host headers answered without a token
  long max_statements = 500;
  HttpGuardLimits guard_limits{10, 8};
  HttpGuard* guard = nullptr;
  bool tls = false;
  std::string tls_cert;  // PEM texts, alive while the server runs
  std::string tls_key;
};

// Marks a request whose body arrived: only GET and HEAD without a body are answered.
int g_body_marker;
// Marks a request that answer has seen once. As with the marker above, only the address matters.
int g_new_marker;

struct ParamScan {
  std::map<std::string, std::string> values;
  std::string error;
};

// Called by libmicrohttpd for the query arguments in turn; MHD_NO ends the walk, so the first
// violation is the one reported. An argument without a value, as in ?x, is stored with an empty
// text.
enum MHD_Result collect_param(void* cls, enum MHD_ValueKind, const char* key, const char* value) {
  auto* scan = static_cast<ParamScan*>(cls);
  const std::string k = key ? key : "";
  const std::string v = value ? value : "";
  if (!scan->error.empty()) return MHD_NO;
  if (scan->values.size() >= kMaxParams) {
    scan->error = "too many parameters";
  } else if (k.size() > kMaxParamLength || v.size() > kMaxParamLength) {
    // The name itself may be what is too long, so at most 32 characters of it are quoted.
    scan->error = "parameter '" + k.substr(0, 32) + "' is too long";
  } else if (scan->values.count(k) != 0) {
    scan->error = "parameter '" + k + "' given twice";
  } else {
    scan->values[k] = v;
    return MHD_YES;
  }
  return MHD_NO;
}

// The server's guard, for the paths that queue an answer: once answered, a connection has the
// deadline again, for taking the answer and sending its next request.
HttpGuard* g_guard = nullptr;

// Returns what notify_connection stored for the connection. The handle belongs to the connection
// and not to a request, so it stays the same for all requests sent over a kept-open connection.
void* guard_handle(struct MHD_Connection* connection) {
  const union MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? info->socket_context : nullptr;
}

// Ties a guard handle to the life of a connection: made when libmicrohttpd accepts it, kept in the
// socket context, given back when it closes. An unknown peer address is passed on as null.
void notify_connection(void* cls, struct MHD_Connection* connection, void** socket_context,
                       enum MHD_ConnectionNotificationCode code) {
  Server& s = *static_cast<Server*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const union MHD_ConnectionInfo* fd =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    const union MHD_ConnectionInfo* peer =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (fd != nullptr)
      *socket_context =
          http_guard_opened(s.guard, fd->connect_fd, peer != nullptr ? peer->client_addr : nullptr);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    http_guard_closed(s.guard, *socket_context);
    *socket_context = nullptr;
  }
}

// Queues the answers other than the 401 in answer. The body is copied because it belongs to the
// caller, while libmicrohttpd may still be writing it after the callback has returned. For a HEAD
// request the library sends the headers alone.
enum MHD_Result send(struct MHD_Connection* connection, int status, const std::string& body, const char* type,
                     bool api) {
  struct MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", type);
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                          "img-src 'self' data:; object-src 'none'; frame-ancestors 'none'");
  // API answers must not be stored at all; a page may be stored but has to be checked with the
  // server before it is used again.
  MHD_add_response_header(response, "Cache-Control", api ? "no-store" : "no-cache");
  const enum MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  // Gives up only this function's reference; the queued response lives until it has been sent.
  MHD_destroy_response(response);
  http_guard_rearm(g_guard, guard_handle(connection));
  return rc;
}

// json_string supplies the quotes and the escaping, which matters because some messages repeat
// text from the request, such as the Host header. Page errors are JSON too.
enum MHD_Result send_error(struct MHD_Connection* connection, int status, const std::string& message) {
  return send(connection, status, "{\"error\":" + json_string(message) + "}\n", "application/json", true);
}

bool same_text(const std::string& a, const std::string& b) {
  // Time independent of where the texts differ.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // a is the client's text and b the token, so the number of rounds follows what the client sent.
  // The index wraps at b.size() + 1, which reaches the terminating zero but nothing beyond. For a
  // = "abcd" and b = "ab" the indexes into b are 0, 1, 2, 0, and the different sizes have already
  // set diff to 1.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % (b.size() + 1)]);
  return diff == 0;
}

bool authorised(const Server& s, struct MHD_Connection* connection) {
  if (s.token.empty()) return true;
  const char* header =
      MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
  // A Bearer header decides alone: if its token is wrong, basic authentication is not tried. The
  // token starts after the 7 characters of the scheme and its space.
  if (header != nullptr && strncmp(header, "Bearer ", 7) == 0) return same_text(header + 7, s.token);
  char* password = nullptr;
  // Null when the request has no basic credentials. The library allocates both texts, and they
  // must be released with MHD_free, so the result is kept in ok first.
  char* user = MHD_basic_auth_get_username_password(connection, &password);
  const bool ok = user != nullptr && password != nullptr && same_text(password, s.token);
  if (user != nullptr) MHD_free(user);
  if (password != nullptr) MHD_free(password);
  return ok;
}

// A page of another site in the operator's browser may still send requests here (an image, a
// script, a form), with the browser's credentials: the browser says where a request comes from.
// Sec-Fetch-Site is "same-origin" for this view's own pages and "none" for an address typed in;
// older browsers send at least Origin on cross-origin requests, which must then be this server.
bool same_origin(const Server& s, struct MHD_Connection* connection) {
  const char* site = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Sec-Fetch-Site");
  // A missing header is not refused, as the Origin test still follows. Values such as "cross-site"
  // and "same-site" are.
  if (site != nullptr && strcmp(site, "same-origin") != 0 && strcmp(site, "none") != 0) return false;
  const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin");
  if (origin == nullptr) return true;
  const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  // Origin has a scheme and Host has none, so it is put in front: with Host localhost:8080 and no
  // TLS, the Origin must be that host under the http scheme. The Origin "null" matches nothing.
  return host != nullptr && std::string(origin) == std::string(s.tls ? "https://" : "http://") + host;
}

// An empty file counts as read and gives an empty text. If the file cannot be opened, *text keeps
// its old content.
bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *text = s.str();
  return true;
}

// libmicrohttpd calls this several times for one request: first with the headers, then for the
// pieces of a body, and at last with *upload_data_size at 0. *con_cls carries the state between
// the calls, from null to g_new_marker and, if a body came, to g_body_marker. Returning MHD_YES
// without queueing an answer asks for the next call.
enum MHD_Result answer(void* cls, struct MHD_Connection* connection, const char* url, const char* method,
                       const char*, const char*, size_t* upload_data_size, void** con_cls) {
  Server& s = *static_cast<Server*>(cls);
  if (*con_cls == nullptr) {
    *con_cls = &g_new_marker;
    return MHD_YES;
  }
  // A size set to 0 tells the library that the piece was consumed. The refusal follows once the
  // body has ended.
  if (*upload_data_size != 0) {
    *upload_data_size = 0;  // dropped unread
    *con_cls = &g_body_marker;
    return MHD_YES;
  }
  // From here on the time is spent by the server, not the client. A path that queues an answer has
  // to call http_guard_rearm afterwards, as send and the 401 branch do.
  http_guard_busy(s.guard, guard_handle(connection));
  // The body is checked before the method: a POST with a body gets 413, one without gets 405.
  if (*con_cls == &g_body_marker) return send_error(connection, 413, "requests have no body here");
  if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0)
    return send_error(connection, 405, "this view is read-only: GET only");
  // Without a token, a page of another site must not reach this one through a name that resolves
  // to loopback (DNS rebinding): only requests to this server's own address are answered.
  if (s.token.empty()) {
    // The comparison is exact, port included, and a request without a Host header is refused as
    // well. With a token set, the list is not consulted.
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    bool known = false;
    for (const std::string& h : s.hosts) known = known || (host != nullptr && h == host);
    if (!known)
      return send_error(connection, 421,
                        "Host '" + std::string(host ? host : "").substr(0, 64) +
                            "' is not this server's address (velmctl serve --allow-host NAME:PORT adds one)");
  }
  if (!authorised(s, connection)) {
    const std::string body = "{\"error\":\"authentication required\"}\n";
    // Built here and not through send, because MHD_queue_basic_auth_fail_response sets the 401
    // status and adds the header that makes a browser ask for credentials. The guard is therefore
    // rearmed here too.
    struct MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "Content-Type", "application/json");
    const enum MHD_Result rc = MHD_queue_basic_auth_fail_response(connection, "velmd", response);
    MHD_destroy_response(response);
    http_guard_rearm(g_guard, guard_handle(connection));
    return rc;
  }
  const std::string path = url;
  // With start position 0, rfind tests for a prefix. web_api gets the rest of the path: /api/top
  // becomes top.
  if (path.rfind("/api/", 0) == 0) {
    if (!same_origin(s, connection))
      return send_error(connection, 403, "requests to /api from another site are refused");
    ParamScan scan;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, collect_param, &scan);
    if (!scan.error.empty()) return send_error(connection, 400, scan.error);
    FlowSessionFor flow_for = [&s](int id_db) -> DbSession** {
      // The map creates a null entry for an id asked for the first time. Its address stays valid,
      // because a std::map does not move its elements when others are added. An opened session is
      // reused by later requests; an entry still null goes through ctl_flow_session again.
      DbSession** separate = &s.separate[id_db];
      DbSession** flow = *separate != nullptr ? separate : ctl_flow_session(id_db, &s.db, separate);
      // The main session got its limit in cmd_serve; the others are bounded here, on reuse as well
      // as after opening.
      if (flow != nullptr && flow != &s.db) web_session_bounds(flow, s.limits.query_seconds);
      return flow;
    };
    // The budget covers this one request and is shared by all sessions it uses. Whether it ran out
    // is read before it is set back to 0, and if it did, the reply is dropped whatever its status.
    db_statement_budget(s.max_statements);
    const WebReply reply = web_api(&s.db, flow_for, s.limits, path.substr(5), scan.values, time(nullptr));
    const bool spent = db_statement_budget_spent();
    db_statement_budget(0);
    if (spent)
      return send_error(connection, 503,
                        "the answer needs more than " + std::to_string(s.max_statements) +
                            " statements (velmctl serve --max-statements); ask for a shorter range");
    return send(connection, reply.status, reply.body + "\n", "application/json", true);
  }
  // Both / and /index.html lead to the same file. Files are read anew for each request, so a
  // changed page shows without a restart.
  for (const StaticFile& f : kFiles) {
    if (path != f.url) continue;
    std::string text;
    if (!read_file((f.library ? s.js_dir : s.web_dir) + "/" + f.file, &text))
      return send_error(connection, 500,
                        std::string("cannot read ") + f.file + " (check --web-dir and --js-dir)");
    return send(connection, 200, text, f.type, false);
  }
  return send_error(connection, 404, "no such page");
}

// "127.0.0.1:8080" or "[::1]:8080". 0, or -1 with *error.
int parse_listen(const std::string& text, sockaddr_storage* addr, bool* loopback, std::string* error) {
  // The last colon is the one before the port, since an IPv6 address has colons of its own: in
  // [::1]:8080 it is at index 5.
  const size_t colon = text.rfind(':');
  long long port = 0;
  if (colon == std::string::npos || parse_number(text.c_str() + colon + 1, 1, 65535, &port) != 0) {
    *error = "--listen '" + text + "' must be ADDRESS:PORT, e.g. 127.0.0.1:8080 or [::1]:8080";
    return -1;
  }
  std::string host = text.substr(0, colon);
  memset(addr, 0, sizeof *addr);
  // Only brackets select IPv6. Without them ::1:8080 splits into host ::1 and port 8080 and is
  // refused below as an IPv4 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      *error = "--listen: '" + host + "' is not an IPv6 address";
      return -1;
    }
    *loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
    return 0;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(addr);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  // An empty host, as in :8080, fails here too. Below, any address that begins with 127 counts as
  // loopback; the wildcard address parses but does not, so it needs a token.
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
    *error = "--listen: '" + host + "' is not an IPv4 address (names are not resolved; [::1] for IPv6)";
    return -1;
  }
  *loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
  return 0;
}

// The certificate and key of --tls-cert and --tls-key; the key, like the token, kept from others.
int read_tls(const char* cert, const char* key, Server* s, std::string* error) {
  if (cert == nullptr || key == nullptr) {
    *error = "--tls-cert and --tls-key go together";
    return -1;
  }
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    *error = "this libmicrohttpd was built without TLS";
    return -1;
  }
  struct stat st {};
  if (!read_file(cert, &s->tls_cert) ||
      s->tls_cert.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    *error = "cannot read a PEM certificate from " + std::string(cert);
    return -1;
  }
  // The search text leaves out the start of the heading, so BEGIN PRIVATE KEY, BEGIN RSA PRIVATE
  // KEY and BEGIN EC PRIVATE KEY all match.
  if (stat(key, &st) != 0 || !read_file(key, &s->tls_key) ||
      s->tls_key.find("PRIVATE KEY-----") == std::string::npos) {
    *error = "cannot read a PEM private key from " + std::string(key);
    return -1;
  }
  // Only the bits for others are tested: 0640 passes, while 0644 & 0007 gives 4 and is refused.
  if ((st.st_mode & 0007) != 0) {
    *error = "the key file " + std::string(key) + " is readable by others: chmod o-rwx it";
    return -1;
  }
  // Set last, so it is true only when both texts were read and checked.
  s->tls = true;
  return 0;
}

int read_token(const char* path, std::string* token, std::string* error) {
  struct stat st {};
  if (stat(path, &st) != 0 || !read_file(path, token)) {
    *error = "cannot read the token file " + std::string(path);
    return -1;
  }
  if ((st.st_mode & 0007) != 0) {
    *error = "the token file " + std::string(path) + " is readable by others: chmod o-rwx it";
    return -1;
  }
  // Many editors end a file with a newline, which a client would not send as part of the token.
  // Blanks at the front or inside stay.
  while (!token->empty() && (token->back() == '\n' || token->back() == '\r' || token->back() == ' '))
    token->pop_back();
  // Counted after the stripping. It also keeps an empty file from giving an empty token, which
  // would switch authentication off.
  if (token->size() < 16) {
    *error = "the token in " + std::string(path) + " is shorter than 16 characters";
    return -1;
  }
  return 0;
}

// The installed pages, or those of the source tree when this is the velmctl of a build tree.
std::string default_web_dir() {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink writes no terminating zero, so the text is built from its length n. If the call
  // fails, the installed directory is taken.
  if (n > 0 && std::string(self, static_cast<size_t>(n)) == VELM_BUILT_AT) return VELM_SOURCE_WEB_DIR;
  return VELM_WEB_DIR;
}

}  // namespace

// Checks options, files and the database before it opens the port, so that mistakes end the
// command with a message instead of failing requests later. After that this thread only waits for
// a stop signal while libmicrohttpd's thread answers, and then takes daemon, guard and sessions
// down in that order.
int cmd_serve(int argc, char** argv) {
  const char* command = "serve";
  Args args;
  std::string error;
  if (parse_args(argc, argv, 2,
                 with_common_options({{"listen", 0, true},
                                      {"token-file", 0, true},
                                      {"max-rows", 0, true},
                                      {"query-timeout", 0, true},
                                      {"web-dir", 0, true},
                                      {"js-dir", 0, true},
                                      {"allow-host", 0, true},
                                      {"max-statements", 0, true},
                                      {"request-seconds", 0, true},
                                      {"per-address", 0, true},
                                      {"tls-cert", 0, true},
                                      {"tls-key", 0, true}}),
                 &args, &error) != 0)
    return fail(command, kExitUsage, error);
  if (args.has("help")) return fputs(kHelp, stdout), kExitOk;
  if (!args.positional.empty())
    return fail(command, kExitUsage, "unexpected argument '" + args.positional[0] + "'");
  // The daemon holds pointers into this local object, so it must be stopped before the function
  // returns.
  Server s;
  const std::string listen = args.has("listen") ? args.get("listen") : "127.0.0.1:8080";
  sockaddr_storage addr{};
  bool loopback = false;
  if (parse_listen(listen, &addr, &loopback, &error) != 0) return fail(command, kExitUsage, error);
  if (args.has("token-file") && read_token(args.get("token-file"), &s.token, &error) != 0)
    return fail(command, kExitUsage, error);
  // The names a browser on this machine or a reverse proxy in front of it uses for the server.
  const std::string port_text = listen.substr(listen.rfind(':'));
  // port_text includes the colon, which exists because parse_listen accepted the text. For port
  // 9000 the second entry is localhost:9000.
  s.hosts = {listen, "localhost" + port_text, "127.0.0.1" + port_text, "[::1]" + port_text};
  if (const char* h = args.get("allow-host")) s.hosts.push_back(h);
  // Together with the Host test in answer this keeps a server without a token limited to direct
  // connections from this machine.
  if (!loopback && s.token.empty())
    return fail(command, kExitUsage,
                "listening on " + listen +
                    " (not loopback) needs --token-file, or put it behind a reverse "
                    "proxy with authentication and listen on 127.0.0.1");
  long long v = 0;
  if (args.has("max-rows")) {
    if (parse_number(args.get("max-rows"), 1, 1LL << 50, &v) != 0)
      return fail(command, kExitUsage, "--max-rows must be a positive number");
    s.limits.max_rows = v;
  }
  if (args.has("query-timeout")) {
    if (parse_number(args.get("query-timeout"), 1, 3600, &v) != 0)
      return fail(command, kExitUsage, "--query-timeout must be 1 to 3600 seconds");
    s.limits.query_seconds = static_cast<int>(v);
  }
  if (args.has("max-statements")) {
    if (parse_number(args.get("max-statements"), 1, 1000000, &v) != 0)
      return fail(command, kExitUsage, "--max-statements must be 1 to 1000000");
    s.max_statements = static_cast<long>(v);
  }
  if (args.has("request-seconds")) {
    if (parse_number(args.get("request-seconds"), 1, 3600, &v) != 0)
      return fail(command, kExitUsage, "--request-seconds must be 1 to 3600 seconds");
    s.guard_limits.request_seconds = static_cast<int>(v);
  }
  if (args.has("per-address")) {
    if (parse_number(args.get("per-address"), 1, 64, &v) != 0)
      return fail(command, kExitUsage, "--per-address must be 1 to 64");
    s.guard_limits.per_address = static_cast<int>(v);
  }
  if ((args.has("tls-cert") || args.has("tls-key")) &&
      read_tls(args.get("tls-cert"), args.get("tls-key"), &s, &error) != 0)
    return fail(command, kExitUsage, error);
  s.web_dir = args.has("web-dir") ? args.get("web-dir") : default_web_dir();
  s.js_dir = args.has("js-dir") ? args.get("js-dir") : "/usr/share/javascript";
  // A trial read of the pages: a missing library is reported now and not as a 500 at the first
  // visit. The texts are thrown away.
  for (const StaticFile& f : kFiles) {
    std::string text;
    if (!read_file((f.library ? s.js_dir : s.web_dir) + "/" + f.file, &text))
      return fail(command, kExitUsage,
                  std::string("cannot read ") + (f.library ? s.js_dir : s.web_dir) + "/" + f.file +
                      (f.library ? " (install libjs-dygraphs, or give --js-dir)" : " (give --web-dir)"));
  }
  // Once this has succeeded the session is open, so a later failing path closes it before
  // returning.
  if (int rc = ctl_connect(command, args, &s.db); rc != kExitOk) return rc;
  s.limits.util_history = ctl_util_history();
  // The server's statement time limit is only trusted once it reads back as set. Where the server
  // has none, every session (this one and the flow-table sessions opened later) ends a statement
  // on this side instead: the wait for its answer is bounded.
  if (const char* limit = db_statement_time_limit(&s.db, s.limits.query_seconds); limit != nullptr) {
    fprintf(stderr, "velmctl serve: statements are limited to %d s by the server (%s)\n",
            s.limits.query_seconds, limit);
  } else {
    // Set before db_reopen, because the connection made by ctl_connect was opened without these
    // limits.
    g_settings.read_timeout = s.limits.query_seconds;
    g_settings.write_timeout = s.limits.query_seconds;
    if (db_reopen(&s.db, 1) != 0) {
      db_close(&s.db, 1);
      return fail(command, kExitUsage, "cannot connect to the database again");
    }
    fprintf(stderr,
            "velmctl serve: the server enforces no statement time limit (max_statement_time, "
            "max_execution_time): statements end on this side after %d s\n",
            s.limits.query_seconds);
  }

  // The server's thread inherits the mask: only this thread takes the stop signals.
  sigset_t stop;
  // A signal that arrives while the daemon is starting is not lost: being blocked, it stays
  // pending until sigwait takes it.
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A write to a connection that the peer has closed then returns an error instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // The polling flag without a thread pool gives one thread for all connections. The sessions,
  // their map and the statement budget are used without locks and depend on that.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (addr.ss_family == AF_INET6) flags |= MHD_USE_IPv6;
  if (s.tls) flags |= MHD_USE_TLS;
  // Started before the daemon, since the first connection already reaches the guard through
  // notify_connection. g_guard is the copy for send, which gets no Server.
  s.guard = http_guard_start(s.guard_limits);
  g_guard = s.guard;
  std::vector<struct MHD_OptionItem> tls_options;
  if (s.tls) {
    tls_options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.tls_cert.c_str())});
    tls_options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.tls_key.c_str())});
  }
  // The end mark is needed without TLS too, because the array is passed in either case and then
  // holds only this entry.
  tls_options.push_back({MHD_OPTION_END, 0, nullptr});
  // The options are variadic, so each value needs the type the library reads: unsigned int for 30U
  // and 64U, size_t for the memory limit. A connection idle for 30 seconds is closed, 64 may be
  // open at once, and each has 32 KiB of memory, which also bounds its request headers. The port
  // argument 0 is not used, as MHD_OPTION_SOCK_ADDR supplies address and port.
  struct MHD_Daemon* daemon =
      s.guard == nullptr
          ? nullptr
          : MHD_start_daemon(flags, 0, nullptr, nullptr, answer, &s, MHD_OPTION_SOCK_ADDR, &addr,
                             MHD_OPTION_CONNECTION_TIMEOUT, 30U, MHD_OPTION_CONNECTION_LIMIT, 64U,
                             MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
                             MHD_OPTION_NOTIFY_CONNECTION, notify_connection, &s, MHD_OPTION_ARRAY,
                             tls_options.data(), MHD_OPTION_END);
  if (daemon == nullptr) {
    http_guard_stop(s.guard);
    db_close(&s.db, 1);
    return fail(command, kExitUsage, "cannot listen on " + listen + ": " + strerror(errno));
  }
  fprintf(stderr, "velmctl serve: listening on %s://%s/%s\n", s.tls ? "https" : "http", listen.c_str(),
          s.token.empty() ? "" : " (token required)");
  int sig = 0;
  sigwait(&stop, &sig);
  // The order matters: stopping the daemon closes the remaining connections, which calls
  // notify_connection and so still needs the guard. The sessions are closed last, when the
  // daemon's thread has ended and nothing uses them any more.
  MHD_stop_daemon(daemon);
  http_guard_stop(s.guard);
  // An entry is null where flow_for created it but no session was opened into it.
  for (auto& [id, session] : s.separate)
    if (session != nullptr) db_close(&session, 1);
  db_close(&s.db, 1);
  fprintf(stderr, "velmctl serve: stopped\n");
  return kExitOk;
}
