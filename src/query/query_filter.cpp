/*
 * Turns a typed filter expression into an SQL condition plus the flow-table columns it reads.
 * query_filter_parse refuses overlong text, accepts blank text as no condition, has tokenize split
 * the rest and gives the tokens to a Parser. The parser descends from or through and and not to
 * single terms; each level hands its SQL fragment upwards, while column names and the error gather
 * in the parser. The filter is filled once the whole text is consumed, so a failed parse leaves it
 * blank. The other functions word an error, prepare application names and join the condition to an
 * existing one.
 */
#include "query/query_filter.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "classify/app_classify.h"

namespace {

enum class Tok { kWord, kQuoted, kOpen, kClose, kCompare, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  size_t position = 0;  // 1-based
  std::string text;     // the word, the quoted text without quotes, or the operator
};

bool word_char(char c) {
  return !isspace(static_cast<unsigned char>(c)) && c != '(' && c != ')' && c != '<' && c != '>' &&
         c != '=' && c != '!' && c != '"';
}

// Splits the text; 0, or -1 with *error for a character that starts no token.
int tokenize(const std::string& s, std::vector<Token>* out, FilterError* error) {
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    Token t;
    t.position = i + 1;
    if (c == '(' || c == ')') {
      t.kind = c == '(' ? Tok::kOpen : Tok::kClose;
      t.text = std::string(1, c);
      ++i;
    } else if (c == '<' || c == '>' || c == '=' || c == '!') {
      t.kind = Tok::kCompare;
      t.text = std::string(1, c);
      ++i;
      if (i < s.size() && s[i] == '=') {
        t.text += '=';
        ++i;
      }
      if (t.text == "!") {
        error->position = t.position;
        error->message = "'!' alone is no operator (write != or not)";
        return -1;
      }
    } else if (c == '"') {
      // There is no escape: the text runs to the next quote, so a quoted name cannot contain one.
      const size_t end = s.find('"', i + 1);
      if (end == std::string::npos) {
        error->position = t.position;
        error->message = "the quoted text has no closing '\"'";
        return -1;
      }
      t.kind = Tok::kQuoted;
      t.text = s.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      const size_t start = i;
      while (i < s.size() && word_char(s[i])) ++i;
      t.kind = Tok::kWord;
      t.text = s.substr(start, i - start);
    }
    out->push_back(std::move(t));
  }
  // The closing token lets the parser peek without a bounds check, and its position, one past the
  // text, is where errors about missing input point.
  Token end;
  end.kind = Tok::kEnd;
  end.position = s.size() + 1;
  out->push_back(end);
  return 0;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast for bytes above 127.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decimal digits only, at most `max`.
bool parse_u64(const std::string& s, uint64_t max, uint64_t* v) {
  // UINT64_MAX has 20 digits, so longer text is refused at once, leading zeros included.
  if (s.empty() || s.size() > 20) return false;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because the product would wrap around silently. n * 10 + d fits
    // exactly when n is at most (UINT64_MAX - d) / 10, rounded down.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  if (n > max) return false;
  *v = n;
  return true;
}

// Writes both digits of every byte, so the literal keeps its full 16 bytes: ::1 becomes 0x, 31
// zeros and a 1.
std::string hex16(const unsigned char* b) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (int i = 0; i < 16; ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

// v6 tells which of the two forms is filled; the other keeps its zeros. Host order lets v4 be
// printed as a decimal literal and masked with plain arithmetic.
struct Address {
  bool v6 = false;
  uint32_t v4 = 0;  // host order
  unsigned char b6[16] = {};
};

struct ProtoName {
  const char* name;
  unsigned number;
};
// Shared by proto and app. Names must be lower case, since the lowered input is compared with
// them; two names may share a number, as 58 does.
constexpr ProtoName kProtocols[] = {{"icmp", 1},       {"igmp", 2},  {"tcp", 6},   {"udp", 17},
                                    {"gre", 47},       {"esp", 50},  {"ah", 51},   {"icmp6", 58},
                                    {"ipv6-icmp", 58}, {"ospf", 89}, {"sctp", 132}};

// Shown in error messages only; the words accepted are decided in term(), so a new term has to be
// added in both places.
const char kTermList[] =
    "host, ip, net, port, proto, app, if, as, rt, rt6, bytes, packets, any, src, dst, in, out, not or '('";

// Recursive descent over the tokens, with one token of lookahead. The methods return false after
// recording an error, and callers pass that straight up. Columns and the read position accumulate,
// so an instance serves a single run.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const FilterAppNames* apps) : t_(std::move(tokens)), apps_(apps) {}

  int run(QueryFilter* filter, FilterError* error) {
    std::string sql;
    if (!expression(0, &sql)) {
      *error = error_;
      return -1;
    }
    // A valid expression may end before the text does: in "port 80 port 443" the second port is
    // left over and is refused here instead of being ignored.
    if (peek().kind != Tok::kEnd) {
      fail(peek(), peek().kind == Tok::kClose ? "a ')' without its '('" : "expected and, or or the end");
      *error = error_;
      return -1;
    }
    filter->condition = sql;
    filter->columns.assign(columns_.begin(), columns_.end());
    return 0;
  }

 private:
  const Token& peek() const { return t_[i_]; }
  // Stays on the closing token instead of stepping past it, so reading on after the end is
  // harmless to the index. The returned reference stays valid because t_ is not changed during
  // parsing.
  const Token& next() { return t_[i_ < t_.size() - 1 ? i_++ : i_]; }
  // Compares in lower case, so w must be given in lower case. Quoted text does not count as a
  // keyword.
  bool word_is(const char* w) const { return peek().kind == Tok::kWord && lower(peek().text) == w; }

  // Cuts long text to 40 bytes and replaces unprintable bytes, so that a message stays short and
  // readable whatever was typed.
  static std::string shown(const Token& t) {
    if (t.kind == Tok::kEnd) return "the end";
    std::string s = t.text.size() > 40 ? t.text.substr(0, 40) + "..." : t.text;
    for (char& c : s)
      if (!isprint(static_cast<unsigned char>(c))) c = '?';
    return "'" + s + "'";
  }

  // Returns false so that a caller can record the error and give up in one statement.
  bool fail(const Token& at, const std::string& message) {
    error_.position = at.position;
    error_.message = message;
    return false;
  }
  bool expected(const Token& at, const std::string& what) {
    return fail(at, "expected " + what + ", found " + shown(at));
  }

  // Every column name in the condition has to pass through here, or the filter's column list would
  // miss it. The set removes duplicates and gives the sorted order.
  std::string column(const char* name) {
    columns_.insert(name);
    return name;
  }

  // Lowest precedence: operands of or are whole and-chains. Parentheses are added when something
  // was joined, so the fragment can be put next to AND or inside NOT without regrouping. "proto
  // tcp and (port 80 or port 443)" gives (proto=6 AND ((sp=80 OR dp=80) OR (sp=443 OR dp=443))).
  bool expression(int depth, std::string* sql) {
    std::string left;
    if (!conjunction(depth, &left)) return false;
    bool joined = false;
    while (word_is("or") || (peek().kind == Tok::kWord && peek().text == "||")) {
      next();
      std::string right;
      if (!conjunction(depth, &right)) return false;
      left += " OR " + right;
      joined = true;
    }
    *sql = joined ? "(" + left + ")" : left;
    return true;
  }

  // Loops over its operands instead of recursing, so a long chain adds nothing to the nesting
  // depth.
  bool conjunction(int depth, std::string* sql) {
    std::string left;
    if (!unary(depth, &left)) return false;
    bool joined = false;
    while (word_is("and") || (peek().kind == Tok::kWord && peek().text == "&&")) {
      next();
      std::string right;
      if (!unary(depth, &right)) return false;
      left += " AND " + right;
      joined = true;
    }
    *sql = joined ? "(" + left + ")" : left;
    return true;
  }

  // Each not and each '(' adds one level, and the limit bounds the recursion as well as the
  // nesting. not takes just the next operand: "not proto tcp and port 80" becomes (NOT (proto=6)
  // AND (sp=80 OR dp=80)).
  bool unary(int depth, std::string* sql) {
    if (depth >= kFilterDepthMax)
      return fail(peek(), "nested deeper than " + std::to_string(kFilterDepthMax) + " levels");
    if (word_is("not")) {
      next();
      std::string inner;
      if (!unary(depth + 1, &inner)) return false;
      *sql = "NOT (" + inner + ")";
      return true;
    }
    if (peek().kind == Tok::kOpen) {
      // Kept so that a missing ')' is reported at the bracket it belongs to rather than at the end
      // of the text.
      const Token& open = next();
      std::string inner;
      if (!expression(depth + 1, &inner)) return false;
      if (peek().kind != Tok::kClose) {
        if (peek().kind == Tok::kEnd)
          return fail(open, "this '(' is not closed (expected ')' before the end)");
        return expected(peek(), "and, or or ')'");
      }
      next();
      // Every joined part comes back in parentheses already.
      *sql = inner;
      return true;
    }
    return term(sql);
  }

  // src/dst (and in/out for interfaces) choose one side; without them either side matches.
  bool term(std::string* sql) {
    const Token& first = peek();
    if (first.kind == Tok::kEnd) return expected(first, "a term (" + std::string(kTermList) + ")");
    if (first.kind != Tok::kWord) return expected(first, "a term (" + std::string(kTermList) + ")");
    std::string word = lower(first.text);
    int side = 0;  // 0 either, 1 source, 2 destination
    if (word == "src" || word == "dst" || word == "in" || word == "out") {
      // in is the same side as src and out the same as dst, so "in if 3" gives sif=3.
      side = word == "src" || word == "in" ? 1 : 2;
      next();
      if (peek().kind != Tok::kWord)
        return expected(peek(), "host, ip, net, port, as or if after " + shown(first));
      word = lower(peek().text);
      const bool sided =
          word == "host" || word == "ip" || word == "net" || word == "port" || word == "as" || word == "if";
      if (!sided) return expected(peek(), "host, ip, net, port, as or if after " + shown(first));
    }
    // After a side word this is the term word itself, already lowered into word. The term methods
    // start reading at the token behind it and use key for their messages.
    const Token& key = next();
    if (word == "host" || word == "ip") return host(key, side, sql);
    if (word == "net") return net(key, side, sql);
    if (word == "port") return number_term(key, side, "sp", "dp", 65535, "a port", sql);
    if (word == "as") return number_term(key, side, "sas", "das", 4294967295u, "an AS number", sql);
    if (word == "if") return number_term(key, side, "sif", "dif", 4294967295u, "an interface index", sql);
    // Counters have no second side: the fixed side and the null dst make number_term build one
    // comparison on the single column.
    if (word == "bytes") return number_term(key, 1, "bytes", nullptr, UINT64_MAX, "a byte count", sql);
    if (word == "packets" || word == "pck")
      return number_term(key, 1, "pck", nullptr, UINT64_MAX, "a packet count", sql);
    if (word == "proto") return proto(key, sql);
    if (word == "app") return app(key, sql);
    if (word == "rt" || word == "rt6") return exporter(key, word == "rt6", sql);
    if (word == "any") {
      *sql = "1";
      return true;
    }
    return fail(key, "unknown term " + shown(key) + " (expected " + kTermList + ")");
  }

  bool address(const Token& t, const Token& after, Address* a) {
    if (t.kind != Tok::kWord) return expected(t, "an address after " + shown(after));
    if (t.text.find('/') != std::string::npos)
      return fail(t,
                  shown(t) + " is a network: a host is one address (write net " + t.text.substr(0, 60) + ")");
    // INET6_ADDRSTRLEN includes the terminating zero, so text of that length or more cannot be an
    // address.
    if (t.text.size() >= INET6_ADDRSTRLEN) return expected(t, "an IPv4 or IPv6 address");
    if (t.text.find(':') != std::string::npos) {
      a->v6 = true;
      if (inet_pton(AF_INET6, t.text.c_str(), a->b6) != 1) return expected(t, "an IPv6 address");
      return true;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, t.text.c_str(), &v4) != 1) return expected(t, "an IPv4 or IPv6 address");
    a->v4 = ntohl(v4.s_addr);
    return true;
  }

  // Only the columns of the chosen side are named, so only they must exist in a table.
  template <typename Cond>
  std::string either(int side, const char* src, const char* dst, Cond cond) {
    if (side == 1) return cond(src);
    if (side == 2) return cond(dst);
    const std::string a = cond(src);
    return "(" + a + " OR " + cond(dst) + ")";
  }

  bool host(const Token& key, int side, std::string* sql) {
    Address a;
    // The notation of the address picks the column pair, so an IPv6 host is compared with sip6 and
    // dip6 and an IPv4 host with sip and dip.
    if (!address(next(), key, &a)) return false;
    if (a.v6) {
      const std::string v = hex16(a.b6);
      *sql = either(side, "sip6", "dip6", [&](const char* c) { return column(c) + "=" + v; });
    } else {
      const std::string v = std::to_string(a.v4);
      *sql = either(side, "sip", "dip", [&](const char* c) { return column(c) + "=" + v; });
    }
    return true;
  }

  bool net(const Token& key, int side, std::string* sql) {
    const Token& t = next();
    if (t.kind != Tok::kWord) return expected(t, "a network such as 10.0.0.0/8 or 2001:db8::/32 after 'net'");
    const size_t slash = t.text.find('/');
    if (slash == std::string::npos)
      return expected(t, "a network with its prefix length (10.0.0.0/8, 2001:db8::/32)");
    // A copy without the prefix keeps the token's position for errors and gets past the check in
    // address() that refuses a '/'.
    Token addr = t;
    addr.text = t.text.substr(0, slash);
    Address a;
    if (!address(addr, key, &a)) return false;
    const unsigned bits = a.v6 ? 128 : 32;
    uint64_t len = 0;
    // The bound of 1000 just keeps the number small; the real limit depends on the address family
    // and is checked next to it.
    if (!parse_u64(t.text.substr(slash + 1), 1000, &len) || len > bits)
      return fail(t, "the prefix length of " + shown(t) + " must be 0.." + std::to_string(bits) + " for an " +
                         (a.v6 ? "IPv6" : "IPv4") + " network");
    if (!a.v6) {
      const uint32_t mask = len == 0 ? 0 : ~uint32_t{0} << (32 - len);
      if ((a.v4 & ~mask) != 0)
        return fail(t, shown(t) + " has bits set past /" + std::to_string(len) +
                           " (write the network's first address)");
      const std::string lo = std::to_string(a.v4), hi = std::to_string(a.v4 | ~mask);
      auto cond = [&](const char* c) {
        return len == 32 ? column(c) + "=" + lo : column(c) + " BETWEEN " + lo + " AND " + hi;
      };
      *sql = either(side, "sip", "dip", cond);
      return true;
    }
    unsigned char lo[16], hi[16];
    for (unsigned i = 0; i < 16; ++i) {
      // keep is the number of prefix bits in byte i. With /20, bytes 0 and 1 keep 8, byte 2 keeps
      // 20 - 16 = 4 and gets the mask 0xf0, and the later bytes keep 0.
      const unsigned keep = len >= 8 * (i + 1) ? 8 : len > 8 * i ? static_cast<unsigned>(len) - 8 * i : 0;
      const unsigned char m = static_cast<unsigned char>(keep == 0 ? 0 : 0xff << (8 - keep));
      if ((a.b6[i] & ~m & 0xff) != 0)
        return fail(t, shown(t) + " has bits set past /" + std::to_string(len) +
                           " (write the network's first address)");
      lo[i] = a.b6[i];
      // Filling the host bits with ones gives the last address of the network, as the upper end of
      // the range.
      hi[i] = static_cast<unsigned char>(a.b6[i] | (~m & 0xff));
    }
    // An IPv4 flow's empty IPv6 columns sort before every 16-byte value, so never fall in between.
    auto cond = [&](const char* c) {
      return len == 128 ? column(c) + "=" + hex16(lo)
                        : column(c) + " BETWEEN " + hex16(lo) + " AND " + hex16(hi);
    };
    *sql = either(side, "sip6", "dip6", cond);
    return true;
  }

  // N, = N, != N, < N, <= N, > N, >= N, N-M.
  bool number_term(const Token& key, int side, const char* src, const char* dst, uint64_t max,
                   const std::string& what, std::string* sql) {
    // A missing operator means equality. op goes into the SQL as it is, so it must hold only
    // operators from the tokenizer's set or from kWords, in the spelling SQL knows.
    std::string op = "=";
    if (peek().kind == Tok::kCompare) {
      op = next().text;
      if (op == "==") op = "=";
      if (op == "!=") op = "<>";
    } else if (peek().kind == Tok::kWord) {
      static const std::pair<const char*, const char*> kWords[] = {{"eq", "="},  {"ne", "<>"}, {"lt", "<"},
                                                                   {"le", "<="}, {"gt", ">"},  {"ge", ">="}};
      for (const auto& [w, o] : kWords)
        if (lower(peek().text) == w) {
          next();
          op = o;
          break;
        }
    }
    const Token& t = next();
    const std::string limit = " (0.." + std::to_string(max) + ")";
    if (t.kind != Tok::kWord) return expected(t, what + limit + " after " + shown(key));
    const size_t dash = t.text.find('-');
    uint64_t lo = 0, hi = 0;
    if (dash != std::string::npos) {
      // An explicit = passes, so "port = 80-90" equals "port 80-90". A missing bound, as in "80-",
      // fails below because parse_u64 refuses empty text.
      if (op != "=") return fail(t, "a range takes no comparison: write " + shown(key) + " N-M");
      if (!parse_u64(t.text.substr(0, dash), max, &lo) || !parse_u64(t.text.substr(dash + 1), max, &hi))
        return expected(t, "a range of " + what + limit + " such as 1024-2047");
      if (lo > hi) return fail(t, "the range " + shown(t) + " is empty: its start is above its end");
      auto cond = [&](const char* c) {
        return column(c) + " BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi);
      };
      *sql = dst == nullptr ? cond(src) : either(side, src, dst, cond);
      return true;
    }
    if (!parse_u64(t.text, max, &lo)) {
      // A second try with the widest limit tells a number that is too large from text that is no
      // number: "port 70000" is reported as out of range, "port abc" as not being a port.
      uint64_t any = 0;
      if (parse_u64(t.text, UINT64_MAX, &any))
        return fail(t, shown(t) + " is out of range for " + what + limit);
      return expected(t, what + limit);
    }
    auto cond = [&](const char* c) { return column(c) + op + std::to_string(lo); };
    *sql = dst == nullptr ? cond(src) : either(side, src, dst, cond);
    return true;
  }

  bool proto(const Token& key, std::string* sql) {
    const Token& t = next();
    if (t.kind != Tok::kWord) return expected(t, "a protocol name or number after " + shown(key));
    uint64_t n = 0;
    bool found = parse_u64(t.text, 255, &n);
    // Runs even after a number was read, which does no harm since none of the names consists of
    // digits.
    for (const ProtoName& p : kProtocols)
      if (lower(t.text) == p.name) {
        n = p.number;
        found = true;
      }
    if (!found) return expected(t, "a protocol (tcp, udp, icmp, icmp6, gre, esp, ah, ospf, sctp or 0..255)");
    *sql = column("proto") + "=" + std::to_string(n);
    return true;
  }

  bool app(const Token& key, std::string* sql) {
    const Token& t = next();
    if (t.kind != Tok::kWord && t.kind != Tok::kQuoted)
      return expected(t, "an application id or name after " + shown(key));
    uint64_t id = 0;
    // Quoted text is not read as a bare id, so an application whose name is a number can still be
    // chosen by name.
    bool found = t.kind == Tok::kWord && parse_u64(t.text, 4294967295u, &id);
    const std::string w = lower(t.text);
    if (!found && (w.rfind("tcp/", 0) == 0 || w.rfind("udp/", 0) == 0)) {
      uint64_t port = 0;
      if (!parse_u64(w.substr(4), 65535, &port))
        return expected(t, "tcp/PORT or udp/PORT with a port 0..65535");
      // TCP ports are application ids themselves, while UDP ports are shifted by kAppUdpBase:
      // tcp/443 gives 443 and udp/53 gives kAppUdpBase + 53.
      id = w[0] == 't' ? port : kAppUdpBase + port;
      found = true;
    }
    if (!found && w == "unknown") {
      id = kAppUnknown;
      found = true;
    }
    if (!found && apps_ != nullptr) {
      // Looks up the text as typed, so these names are case-sensitive, unlike the built-in forms.
      // The forms tried earlier win over a user's name, and a user's name wins over the protocols
      // below.
      if (auto it = apps_->find(t.text); it != apps_->end()) {
        id = it->second;
        found = true;
      }
    }
    if (!found)
      for (const ProtoName& p : kProtocols)
        if (w == p.name && p.number != 6 && p.number != 17) {
          id = kAppOtherBase + p.number;
          found = true;
        }
    if (!found)
      return fail(t, "unknown application " + shown(t) +
                         " (give an id, tcp/PORT, udp/PORT, a protocol such as gre, or a name from x_app)");
    *sql = column("app") + "=" + std::to_string(id);
    return true;
  }

  bool exporter(const Token& key, bool v6, std::string* sql) {
    Address a;
    if (!address(next(), key, &a)) return false;
    // The address token just consumed. address() succeeds only on a word, so next() did advance
    // and i_ is at least 1.
    const Token& t = t_[i_ - 1];
    if (a.v6 && !v6)
      return fail(t, "'rt' takes an IPv4 address: write rt6 " + shown(t) + " for an IPv6 exporter");
    if (!a.v6 && v6)
      return fail(t, "'rt6' takes an IPv6 address: write rt " + shown(t) + " for an IPv4 exporter");
    *sql = v6 ? column("rt6") + "=" + hex16(a.b6) : column("rt") + "=" + std::to_string(a.v4);
    return true;
  }

  std::vector<Token> t_;
  size_t i_ = 0;
  // Not owned: the map must outlive the parser. It may be null, and then no user names are known.
  const FilterAppNames* apps_;
  std::set<std::string> columns_;
  FilterError error_;
};

}  // namespace

int query_filter_parse(const std::string& text, const FilterAppNames* apps, QueryFilter* filter,
                       FilterError* error) {
  *filter = QueryFilter{};
  if (text.size() > kFilterTextMax) {
    // Points at the first byte beyond the limit.
    error->position = kFilterTextMax + 1;
    error->message = "the expression is longer than " + std::to_string(kFilterTextMax) + " bytes";
    return -1;
  }
  // Blank text has to be caught here, since the parser would demand a term. Empty text counts as
  // blank too.
  if (std::all_of(text.begin(), text.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }))
    return 0;
  std::vector<Token> tokens;
  if (tokenize(text, &tokens, error) != 0) return -1;
  Parser parser(std::move(tokens), apps);
  return parser.run(filter, error);
}

std::string filter_error_text(const FilterError& error) {
  return "at " + std::to_string(error.position) + ": " + error.message;
}

FilterAppNames filter_app_names(const std::map<uint32_t, std::string>& user_apps) {
  FilterAppNames names;
  // Ids come in ascending order, so when two applications share a name the one with the higher id
  // remains.
  for (const auto& [id, name] : user_apps) names[name] = kAppRuleBase + id;
  return names;
}

std::string filter_and(const std::string& where, const QueryFilter& filter) {
  if (filter.condition.empty()) return where;
  if (where.empty()) return filter.condition;
  // A condition joined by OR brings its own parentheses, but where is taken as it is: AND binds
  // tighter, so a bare OR at its top level would be regrouped.
  return where + " AND " + filter.condition;
}
