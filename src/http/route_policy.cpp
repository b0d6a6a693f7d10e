/*
 * Decides from a request's headers and path whether it may go on, and writes the refusal itself
 * when it may not. The constructor compiles the restricted routes once, and accessOf then gathers
 * the flags of the patterns that fit a path. Two checks build on that: a cross-site request to a
 * writing route gets 403, and a request to an admin route without the password gets 401. The
 * refusing methods return true when they have filled in the response, so a caller must stop there.
 */
#include "http/route_policy.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <utility>
#include <vector>

namespace {

std::string lowered(std::string text) {
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Returns the host and port of an absolute http(s) URL ("" when it is none),
// in small letters, without the default port of its scheme.
std::string authorityOf(const std::string& url) {
  const std::string lower = lowered(url);
  std::string rest;
  std::string defaultPort;
  if (lower.rfind("http://", 0) == 0) {
    rest = lower.substr(7);
    defaultPort = ":80";
  } else if (lower.rfind("https://", 0) == 0) {
    rest = lower.substr(8);
    defaultPort = ":443";
  } else {
    return "";
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.size() > defaultPort.size() &&
      authority.compare(authority.size() - defaultPort.size(), defaultPort.size(), defaultPort) ==
          0)
    authority.resize(authority.size() - defaultPort.size());
  return authority;
}

std::string ownAuthority(const httplib::Request& req) {
  std::string host = lowered(req.get_header_value("Host"));
  if (host.size() > 3 && host.compare(host.size() - 3, 3, ":80") == 0) host.resize(host.size() - 3);
  return host;
}

void refuse(httplib::Response& res, int status, const std::string& reason) {
  res.status = status;
  res.set_content(reason, "text/plain");
}

int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes standard base64 with optional '=' padding; false on any other byte.
bool decodeBase64(const std::string& text, std::string& out) {
  out.clear();
  unsigned int bits = 0;
  int count = 0;
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '=') --end;
  if (text.size() - end > 2) return false;
  for (std::size_t i = 0; i < end; ++i) {
    const int digit = base64Digit(text[i]);
    if (digit < 0) return false;
    // Older bits may run off the top of the unsigned value without harm, since only the lowest
    // count bits are still wanted. For "TWE=" the digits 19 and 22 give 1238 with 12 bits; shifted
    // right by 4 that is 77, 'M', and 4 bits stay for the next byte.
    bits = (bits << 6) | static_cast<unsigned int>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return true;
}

// Compares in time that does not depend on where the texts differ.
bool sameSecret(const std::string& a, const std::string& b) {
  // A length difference is recorded up front, as the loop runs over a alone and would miss further
  // bytes in b.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  return diff == 0;
}

bool hasAdminPassword(const httplib::Request& req, const std::string& adminPassword) {
  const std::string header = req.get_header_value("Authorization");
  const std::size_t space = header.find(' ');
  if (space == std::string::npos || lowered(header.substr(0, space)) != "basic") return false;
  std::string credentials;
  if (!decodeBase64(header.substr(header.find_first_not_of(' ', space)), credentials)) return false;
  const std::size_t colon = credentials.find(':');
  // The user name before the first colon is ignored; later colons belong to the password.
  return colon != std::string::npos && sameSecret(credentials.substr(colon + 1), adminPassword);
}

}  // namespace

RoutePolicy::RoutePolicy(const std::vector<RouteAccess>& routes, std::string adminPassword)
    : adminPassword_(std::move(adminPassword)) {
  for (const RouteAccess& route : routes) {
    // Open routes add no restriction, so leaving them out spares a regex run per request. A
    // malformed path pattern makes std::regex throw out of the constructor.
    if (route.access != Access::open) routes_.emplace_back(std::regex(route.path), route.access);
  }
}

Access RoutePolicy::accessOf(const std::string& path) const {
  Access access = Access::open;
  for (const auto& [pattern, routeAccess] : routes_) {
    // The pattern must fit the whole path, and there is no early exit: a path fitting several
    // patterns collects the flags of them all.
    if (std::regex_match(path, pattern)) access = access | routeAccess;
  }
  return access;
}

bool isCrossSite(const httplib::Request& req) {
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = lowered(req.get_header_value("Sec-Fetch-Site"));
    // This header can only condemn a request: "same-site" counts as foreign too, while an accepted
    // value still has to pass the Origin or Referer comparison below.
    if (site != "same-origin" && site != "none") return true;
  }
  const std::string own = ownAuthority(req);
  if (req.has_header("Origin")) return authorityOf(req.get_header_value("Origin")) != own;
  // Without Origin (a plain GET, an image) the referring page still tells
  // where the request comes from, unless the page suppressed it.
  if (req.has_header("Referer")) return authorityOf(req.get_header_value("Referer")) != own;
  return false;
}

bool RoutePolicy::refuseCrossSite(const httplib::Request& req, httplib::Response& res) const {
  // The headers first: most requests carry none of them, and then no
  // route pattern needs to run.
  if (!isCrossSite(req) || !has(accessOf(req.path), Access::writes)) return false;
  refuse(res, 403,
         "cross-site request refused: " + req.path +
             " changes the server's data and is taken only from the server's own pages, "
             "sensor nodes and command-line clients\n");
  return true;
}

bool RoutePolicy::refuseWithoutAdmin(const httplib::Request& req, httplib::Response& res) const {
  // An empty configured password switches this check off, leaving admin routes open.
  if (adminPassword_.empty() || !has(accessOf(req.path), Access::admin) ||
      hasAdminPassword(req, adminPassword_))
    return false;
  refuse(res, 401, "admin password required: " + req.path + " asks for the adminPassword\n");
  res.set_header("WWW-Authenticate", "Basic realm=\"kiv-server admin\", charset=\"UTF-8\"");
  return true;
}

bool RoutePolicy::refuseRequest(const httplib::Request& req, httplib::Response& res) const {
  // The cross-site check comes first and short-circuits, so only one refusal is ever written.
  return refuseCrossSite(req, res) || refuseWithoutAdmin(req, res);
}

bool RoutePolicy::refuseBeforeRouting(const httplib::Request& req, httplib::Response& res) const {
  // The methods whose body the library reads before a handler runs.
  for (const char* method : {"POST", "PUT", "PATCH", "PRI", "DELETE"}) {
    // False here means not yet judged, not allowed: these methods still need refuseRequest later.
    if (req.method == method) return false;
  }
  return refuseRequest(req, res);
}
