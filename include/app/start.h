// Start-up around the route table: the refused start's wait, the banner,
// and the server's options (error and exception handlers, the refusals
// before routing, default headers, socket and keep-alive settings).
//
// Thread safety: for the main thread, before serving.
#pragma once

#include "config/settings.h"
#include "http/front_door.h"
#include "http/route_policy.h"
#include "util/log.h"

// Waits for one key press on standard input; end of input ends the wait. On
// a terminal the line discipline is switched off for the wait, so any single
// key will do, not only Enter.
void waitForKeyPress();

// Prints the six-line banner with the address and port the server listens on.
void printBanner(const Settings& settings, LogSink& out);

// Sets every option of `server` but its routes; the error and exception
// handlers print to `err`. `policy` and `err` must outlive the server's
// serving.
void setServerOptions(GuardedServer& server, const RoutePolicy& policy, LogSink& err);
