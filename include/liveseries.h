// The readings of one quantity of one node as JSON, for the chart page's live
// refresh: GET "/GetSeries?DATAname=Q&Nodename=N[&from=MS][&to=MS][&points=P]"
// answers application/json {"receiveTime":[...],"values":[...]}, the numbers
// as the database's text, oldest first, `from` and `to` inclusive bounds in
// milliseconds since the epoch like receiveTime.
//
// A minimal form of the series route: it answers the raw rows and accepts,
// but does not apply, the point cap `points`.
//
// Thread safety: safe to call from any worker thread.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <string>

#include "yoursql.h"

// Appends to `json` the readings of `DATAname` of node `Nodename` with
// receiveTime from `from` to `to` (both included), oldest first, as
// {"receiveTime":[...],"values":[...]}. Returns false, leaving `json` as it
// was, when the quantity is unknown or the database failed.
bool seriesJson(SQLconnectPool& pool, const std::string& DATAname, const std::string& Nodename,
                std::int64_t from, std::int64_t to, std::string& json);

// Registers GET "/GetSeries". A missing Nodename, a DATAname that is not a
// quantity, or a `from`, `to` or `points` that is not a whole number in range
// (or `from` after `to`) gets 400 with the reason as text; a database failure
// gets 503.
void registerLiveSeriesRoute(httplib::Server& server, SQLconnectPool& pool);
