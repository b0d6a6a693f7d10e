#include "app/start.h"

#include <httplib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <string>

#include "pages/escape.h"
#include "tools.h"

namespace {

const std::string kStars(58, '*');
const char* const kPathError = "{\"message\":\"path error\"}";
// Far above any reading or setup body; a larger body is refused with 413
// before it is read.
constexpr std::size_t kPayloadLimit = 1 << 20;

// Binds like the library but without SO_REUSEPORT, so that a second server
// cannot share a port that one already serves.
void reuseAddressOnly(socket_t sock) {
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace

void waitForKeyPress() {
  termios saved{};
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios raw = saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  }
  char key = 0;
  while (::read(STDIN_FILENO, &key, 1) < 0 && errno == EINTR) {
  }
  if (terminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void printBanner(const Settings& settings, LogSink& out) {
  const std::string listenShown = settings.listenAddressGiven ? settings.listenAddress : "*";
  out.line(kStars);
  out.line("[Server log]Server begin!");
  out.line("[Server log]Server listen on " + listenShown + ":" + settings.serverPort);
  out.line(kStars);
  out.line("[TIPS]Please open localhost:" + settings.serverPort + " to view the website");
  out.line(kStars);
}

void setServerOptions(GuardedServer& server, const RoutePolicy& policy, LogSink& err) {
  server.set_error_handler([&err](const httplib::Request& req, httplib::Response& res) {
    err.line("Server-error:" + visibleControls(req.method) + "\t" + visibleControls(req.path) +
             "\tstatus:" + std::to_string(res.status));
    // A handler's own failure reply (400 or 503 with its reason) stays.
    if (res.body.empty()) res.set_content(kPathError, "text/plain");
  });
  server.set_exception_handler(
      [&err](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown exception";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        err.line("Server-exception:" + visibleControls(req.method) + "\t" +
                 visibleControls(req.path) + "\t" + visibleControls(what));
        res.status = 500;
        res.body.clear();
      });
  // Checks that answer a request before it is routed go here, one after
  // another. Bodies and heads are already held to their limits by the
  // server itself (http/front_door.h). Other sites' pages and clients
  // without the admin password are refused before anything is changed (a
  // POST by its handler, once its body is read: app/routes.h).
  server.set_pre_routing_handler([&policy](const httplib::Request& req, httplib::Response& res) {
    if (policy.refuseBeforeRouting(req, res)) return httplib::Server::HandlerResponse::Handled;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Replies are taken as the type they name, never sniffed (a text with a
  // control byte is no download), and the pages are framed by their own
  // origin only, so no other site can lay them under a decoy.
  server.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "SAMEORIGIN"}});
  server.set_socket_options(reuseAddressOnly);
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(5);
  server.set_payload_max_length(kPayloadLimit);
}
