#include "yoursql.h"

#include <utility>

#include "charts/series.h"
#include "ingest/group_commit.h"
#include "store/names.h"
#include "store/reset.h"
#include "tools.h"

std::atomic<bool> isbusy{false};

StoreOutcome SQLWrite(SQLconnectPool& pool, Record rec_c, std::atomic<bool>&) {
  GroupCommit alone(pool, 1, 1);
  return alone.store(rec_c);
}

bool SQLClear(SQLconnectPool& pool, std::atomic<bool>&) {
  const int cluster = onCluster(pool);
  if (cluster < 0) return false;
  if (cluster == 0) return clearReadings(pool);
  // On a cluster the TRUNCATE runs on every node, but the rebuild of the
  // aggregates after it is one transaction over every node's aggregate row,
  // which any reading posted meanwhile through another node makes lose
  // certification: the reset then answered 503 with every reading gone and
  // the report still counting them. Short deletes instead, whose triggers
  // keep the aggregates exact; readings that arrive after the reset began
  // stay.
  timeb t;
  return clearInBatches(pool, getTimeStamp(t) + 1);
}

std::string SQLNewName(SQLconnectPool& pool, std::atomic<bool>&) { return nextNodeName(pool); }

StoreOutcome SQLBindName(SQLconnectPool& pool, std::atomic<bool>&, std::int64_t createtime,
                         std::string name, unsigned int* error) {
  return bindNodeName(pool, createtime, std::move(name), error);
}

void SQLGetData(SQLconnectPool& pool, std::string DATAname, std::string Nodename,
                std::string& receiveTimeLists, std::string& dataLists, std::atomic<bool>&) {
  SeriesRequest request;
  request.DATAname = std::move(DATAname);
  request.Nodename = std::move(Nodename);
  std::vector<SeriesPoint> points;
  if (SQLGetSeries(pool, request, points)) appendSeriesLists(points, receiveTimeLists, dataLists);
}

std::vector<std::string> SQLGetNodeNames(SQLconnectPool& pool, std::atomic<bool>&) {
  return nodeNames(pool);
}

std::string SQLGetNodeNameList(SQLconnectPool& pool, std::atomic<bool>&) {
  return nodeNameList(pool);
}

std::string GetstatusLeft(SQLconnectPool& pool, std::atomic<bool>&, std::string SQLserverip,
                          std::string SQLserverPort, std::string serverPort) {
  return statusLeftReport(pool, SQLserverip, SQLserverPort, serverPort);
}

std::string GetstatusRight(SQLconnectPool& pool, std::atomic<bool>&, std::string /*SQLserverip*/,
                           std::string /*SQLserverPort*/, std::string /*serverPort*/) {
  return registrationReport(pool);
}
