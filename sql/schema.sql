-- The schema of the monitoring server. Run once on the database server; the
-- server itself never creates or alters tables.
CREATE DATABASE IF NOT EXISTS kiv;

-- One row per stored reading. The clustered key keeps each node's readings
-- together in arrival order, so a node's chart is one range scan and the
-- per-node counts and averages of the status report read the rows in key
-- order without a look-up per reading. `id` keeps two readings of one node
-- in the same millisecond apart; the server gives each reading a random one,
-- so that an insert repeated after a lost reply is refused by the unique key
-- instead of storing the reading twice.
CREATE TABLE IF NOT EXISTS kiv.nodedata (
  id BIGINT NOT NULL AUTO_INCREMENT,
  receiveTime BIGINT NOT NULL,
  Nodename VARBINARY(255) NOT NULL,
  airPressure DOUBLE NOT NULL,
  lumen DOUBLE NOT NULL,
  humidity DOUBLE NOT NULL,
  PRIMARY KEY (Nodename, receiveTime, id),
  UNIQUE KEY nodedata_id (id)
) ENGINE = InnoDB;

-- One row per registration; the first two columns are read by position.
CREATE TABLE IF NOT EXISTS kiv.nodestatus (
  Nodename VARBINARY(64) NOT NULL,
  createTime BIGINT NOT NULL
) ENGINE = InnoDB;

-- One row per batch of readings that a node named with a key
-- ("/postBatch?batch=KEY"), written in the same transaction as the batch's
-- readings: a resend of a key stored in the last 24 hours stores nothing.
-- Keys older than that are purged by later batches.
CREATE TABLE IF NOT EXISTS kiv.batchkeys (
  batchKey VARBINARY(64) NOT NULL,
  storedAt BIGINT NOT NULL,
  readings INT NOT NULL,
  PRIMARY KEY (batchKey),
  KEY batchkeys_storedAt (storedAt)
) ENGINE = InnoDB;
