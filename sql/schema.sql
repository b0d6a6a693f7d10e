-- The schema of the monitoring server. Run once on the database server; the
-- server itself never creates or alters tables.
CREATE DATABASE IF NOT EXISTS kiv;

-- One row per stored reading. The clustered key keeps each node's readings
-- together in arrival order, so a node's chart is one range scan and the
-- per-node counts and averages of the status report read the rows in key
-- order without a look-up per reading. `id` keeps two readings of one node
-- in the same millisecond apart; the server gives each reading a unique one
-- (from a sequence with a random start), so that an insert repeated after a lost reply is refused by the unique key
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
-- The name is the primary key: two servers that register the same name at
-- once (on one database, or on two nodes of a cluster, where a table
-- without a key is certified on the whole row) get a duplicate key or a
-- certification conflict, and the loser takes the next name.
CREATE TABLE IF NOT EXISTS kiv.nodestatus (
  Nodename VARBINARY(64) NOT NULL,
  createTime BIGINT NOT NULL,
  PRIMARY KEY (Nodename)
) ENGINE = InnoDB;

-- A table made before the key: it gets the key when every name in it is
-- unique. Where names were stored twice (concurrent registrations through
-- several servers) the table is left as it is, no row deleted, and this
-- says so; the duplicates are for a person to settle (which node keeps the
-- name), after which loading this file again adds the key.
SET @kiv_has_key = (SELECT count(*) FROM information_schema.statistics
                    WHERE table_schema = 'kiv' AND table_name = 'nodestatus'
                      AND index_name = 'PRIMARY');
SET @kiv_twice = (SELECT count(*) - count(DISTINCT Nodename) FROM kiv.nodestatus);
SET @kiv_step = IF(@kiv_has_key > 0, 'DO 0',
                   IF(@kiv_twice = 0, 'ALTER TABLE kiv.nodestatus ADD PRIMARY KEY (Nodename)',
                      CONCAT('SELECT ''kiv.nodestatus holds ', @kiv_twice,
                             ' names stored twice; left without its key'' AS warning')));
PREPARE kiv_step FROM @kiv_step;
EXECUTE kiv_step;
DEALLOCATE PREPARE kiv_step;

-- Per-node aggregates of the stored readings, kept by the database itself:
-- the triggers below update them in the same transaction as every insert or
-- delete of `kiv.nodedata`, whoever writes, so the status report reads a few
-- rows per node instead of every reading. A node's totals are spread over
-- slots and summed when read: 8 per database server (the writing
-- connection's id modulo 8), so that concurrent writers of one node rarely
-- wait for the same row, and each node of a Galera cluster its own 8 (after
-- its auto_increment_offset, which Galera sets to a different number on
-- every node, 1 on a standalone server: slots 0-7 as before), so that two
-- servers on different nodes never write the same row at once; such writes
-- fail certification, and whole batches of readings were refused. The sums are exact decimals of the values (each as
-- its shortest decimal text, to 15 places); a value of magnitude 1e30 or
-- more counts in `wide` instead, and the report then averages that node from
-- its readings.
CREATE TABLE IF NOT EXISTS kiv.nodeagg (
  Nodename VARBINARY(255) NOT NULL,
  slot TINYINT UNSIGNED NOT NULL,
  readings BIGINT NOT NULL,
  sumAirPressure DECIMAL(65, 15) NOT NULL,
  sumLumen DECIMAL(65, 15) NOT NULL,
  sumHumidity DECIMAL(65, 15) NOT NULL,
  wide BIGINT NOT NULL,
  levelsUpTo BIGINT NULL,
  changedFrom BIGINT NULL,
  changedTo BIGINT NULL,
  PRIMARY KEY (Nodename, slot)
) ENGINE = InnoDB;

-- The chart levels' bookkeeping (see kiv.chartlevel below), in every slot of
-- a node: the levels hold every reading older than `levelsUpTo`, except that
-- a reading inserted or deleted below it since marks the times it touched in
-- `changedFrom`..`changedTo`, which the charts then read from the readings
-- until the server has summarised them again.
ALTER TABLE kiv.nodeagg ADD COLUMN IF NOT EXISTS levelsUpTo BIGINT NULL,
  ADD COLUMN IF NOT EXISTS changedFrom BIGINT NULL, ADD COLUMN IF NOT EXISTS changedTo BIGINT NULL;

-- Inserts and deletes of the node's readings so far, in every slot: the
-- server's cache of answered charts reads the sum to know that nothing of
-- the node changed since it answered (include/charts/series_cache.h).
ALTER TABLE kiv.nodeagg ADD COLUMN IF NOT EXISTS changes BIGINT NOT NULL DEFAULT 0;

-- Markers of one-time work done on this database (see the fill below).
CREATE TABLE IF NOT EXISTS kiv.seriesstate (
  name VARBINARY(64) NOT NULL PRIMARY KEY,
  doneAt BIGINT NOT NULL
) ENGINE = InnoDB;

-- The insert trigger counts every reading of every writer except the
-- server's bulk writes: a connection of the server that stores a batch sets
-- the session variable @kiv_server_agg for the batch's transaction and
-- writes the batch's totals itself, one row per node of the batch, in the
-- same transaction (include/ingest/ownagg.h); that saves a statement per reading.
-- Any other session (a SQL client, LOAD DATA, the server's single readings)
-- leaves it unset and is counted here, exactly as before.
DELIMITER //
CREATE OR REPLACE TRIGGER kiv.nodedata_agg_insert AFTER INSERT ON kiv.nodedata FOR EACH ROW
IF @kiv_server_agg IS NULL THEN
  INSERT INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, sumLumen, sumHumidity, wide, changes)
  VALUES (NEW.Nodename, (@@GLOBAL.auto_increment_offset - 1) MOD 32 * 8 + CONNECTION_ID() MOD 8, 1,
          IF(ABS(NEW.airPressure) < 1e30, NEW.airPressure, 0),
          IF(ABS(NEW.lumen) < 1e30, NEW.lumen, 0), IF(ABS(NEW.humidity) < 1e30, NEW.humidity, 0),
          (ABS(NEW.airPressure) >= 1e30) + (ABS(NEW.lumen) >= 1e30) + (ABS(NEW.humidity) >= 1e30), 1)
  ON DUPLICATE KEY UPDATE readings = readings + 1, changes = changes + 1,
    sumAirPressure = sumAirPressure + VALUES(sumAirPressure),
    sumLumen = sumLumen + VALUES(sumLumen), sumHumidity = sumHumidity + VALUES(sumHumidity),
    wide = wide + VALUES(wide),
    changedFrom = IF(NEW.receiveTime < levelsUpTo, LEAST(IFNULL(changedFrom, NEW.receiveTime), NEW.receiveTime), changedFrom),
    changedTo = IF(NEW.receiveTime < levelsUpTo, GREATEST(IFNULL(changedTo, NEW.receiveTime), NEW.receiveTime), changedTo);
END IF//
DELIMITER ;
-- The delete trigger counts every delete but the archive's moves: a reading
-- moved into a block of kiv.nodeblocks (below) stays counted, so the
-- archive's connection sets @kiv_archive_move for the move's transaction.
DELIMITER //
CREATE OR REPLACE TRIGGER kiv.nodedata_agg_delete AFTER DELETE ON kiv.nodedata FOR EACH ROW
IF @kiv_archive_move IS NULL THEN
  INSERT INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, sumLumen, sumHumidity, wide, changes)
  VALUES (OLD.Nodename, (@@GLOBAL.auto_increment_offset - 1) MOD 32 * 8 + CONNECTION_ID() MOD 8, -1,
          -IF(ABS(OLD.airPressure) < 1e30, OLD.airPressure, 0),
          -IF(ABS(OLD.lumen) < 1e30, OLD.lumen, 0), -IF(ABS(OLD.humidity) < 1e30, OLD.humidity, 0),
          -((ABS(OLD.airPressure) >= 1e30) + (ABS(OLD.lumen) >= 1e30) + (ABS(OLD.humidity) >= 1e30)), 1)
  ON DUPLICATE KEY UPDATE readings = readings + VALUES(readings), changes = changes + 1,
    sumAirPressure = sumAirPressure + VALUES(sumAirPressure),
    sumLumen = sumLumen + VALUES(sumLumen), sumHumidity = sumHumidity + VALUES(sumHumidity),
    wide = wide + VALUES(wide),
    changedFrom = IF(OLD.receiveTime < levelsUpTo, LEAST(IFNULL(changedFrom, OLD.receiveTime), OLD.receiveTime), changedFrom),
    changedTo = IF(OLD.receiveTime < levelsUpTo, GREATEST(IFNULL(changedTo, OLD.receiveTime), OLD.receiveTime), changedTo);
END IF//
DELIMITER ;

-- A database that held readings before the aggregates existed gets them
-- here, once: the whole fill is one transaction that also writes its marker,
-- so a run cut short leaves nothing half done and a later run never counts a
-- reading twice. Run this file while no writer runs (scripts/run does, before
-- it starts the server).
START TRANSACTION;
DELETE FROM kiv.nodeagg WHERE NOT EXISTS (SELECT 1 FROM kiv.seriesstate WHERE name = 'nodeagg');
INSERT INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, sumLumen, sumHumidity, wide)
SELECT Nodename, 0, COUNT(*),
  SUM(CAST(IF(ABS(airPressure) < 1e30, airPressure, 0) AS DECIMAL(65, 15))),
  SUM(CAST(IF(ABS(lumen) < 1e30, lumen, 0) AS DECIMAL(65, 15))),
  SUM(CAST(IF(ABS(humidity) < 1e30, humidity, 0) AS DECIMAL(65, 15))),
  SUM((ABS(airPressure) >= 1e30) + (ABS(lumen) >= 1e30) + (ABS(humidity) >= 1e30))
FROM kiv.nodedata
WHERE NOT EXISTS (SELECT 1 FROM kiv.seriesstate WHERE name = 'nodeagg')
GROUP BY Nodename;
INSERT IGNORE INTO kiv.seriesstate (name, doneAt)
VALUES ('nodeagg', CAST(REPLACE(unix_timestamp(NOW(3)), '.', '') AS SIGNED));
COMMIT;
-- Chart levels: per node and time bucket, at three widths (10 s, 200 s and
-- 4,000 s), the bucket's count of readings, its first and last reading (by
-- time, then id) and, per quantity, the smallest and the largest value with
-- the time and id of the earliest reading that has it: exactly what the M4
-- columns of a chart take from the bucket's readings, so that a chart of a
-- long range reads one row per bucket instead of every reading. The server
-- writes them (a background pass over the readings older than half a
-- minute, and again over the times `changedFrom`..`changedTo` of kiv.nodeagg
-- mark); the triggers above only mark, which keeps an insert as cheap as
-- before. Anything missing from the levels is read from the readings, so a
-- chart is exact whoever wrote or deleted readings.
CREATE TABLE IF NOT EXISTS kiv.chartlevel (
  Nodename VARBINARY(255) NOT NULL,
  width INT NOT NULL,
  bucket BIGINT NOT NULL,
  readings BIGINT NOT NULL,
  firstTime BIGINT NOT NULL,
  firstId BIGINT NOT NULL,
  lastTime BIGINT NOT NULL,
  lastId BIGINT NOT NULL,
  firstAirPressure DOUBLE NOT NULL,
  lastAirPressure DOUBLE NOT NULL,
  lowAirPressure DOUBLE NOT NULL,
  lowAirPressureTime BIGINT NOT NULL,
  lowAirPressureId BIGINT NOT NULL,
  highAirPressure DOUBLE NOT NULL,
  highAirPressureTime BIGINT NOT NULL,
  highAirPressureId BIGINT NOT NULL,
  firstLumen DOUBLE NOT NULL,
  lastLumen DOUBLE NOT NULL,
  lowLumen DOUBLE NOT NULL,
  lowLumenTime BIGINT NOT NULL,
  lowLumenId BIGINT NOT NULL,
  highLumen DOUBLE NOT NULL,
  highLumenTime BIGINT NOT NULL,
  highLumenId BIGINT NOT NULL,
  firstHumidity DOUBLE NOT NULL,
  lastHumidity DOUBLE NOT NULL,
  lowHumidity DOUBLE NOT NULL,
  lowHumidityTime BIGINT NOT NULL,
  lowHumidityId BIGINT NOT NULL,
  highHumidity DOUBLE NOT NULL,
  highHumidityTime BIGINT NOT NULL,
  highHumidityId BIGINT NOT NULL,
  PRIMARY KEY (Nodename, width, bucket)
) ENGINE = InnoDB;

-- One row per batch of readings that a node named with a key
-- ("/postBatch?batch=KEY"), written in the same transaction as the batch's
-- readings: a resend of a key stored in the last 24 hours stores nothing.
-- Keys older than that are purged by later batches. `bodyDigest` is the
-- SHA-256 of the batch's body: a key stands for that body only, and another
-- body under it is refused (NULL on keys stored before the column existed:
-- those match any body, as before).
CREATE TABLE IF NOT EXISTS kiv.batchkeys (
  batchKey VARBINARY(64) NOT NULL,
  storedAt BIGINT NOT NULL,
  readings INT NOT NULL,
  bodyDigest VARBINARY(32) NULL,
  PRIMARY KEY (batchKey),
  KEY batchkeys_storedAt (storedAt)
) ENGINE = InnoDB;
ALTER TABLE kiv.batchkeys ADD COLUMN IF NOT EXISTS bodyDigest VARBINARY(32) NULL;

-- Alert rules, one row per rule: its definition is the rule's words after
-- its name, as the provisioning file alerts.txt writes them, so that the
-- file, the JSON API and the database share one reader. `provisioned` marks
-- the rules that came from alerts.txt (changed only there). Every server of
-- a cluster reads the same rules from here.
CREATE TABLE IF NOT EXISTS kiv.alertrules (
  name VARBINARY(64) NOT NULL,
  definition VARBINARY(1024) NOT NULL,
  provisioned TINYINT NOT NULL,
  changedAt BIGINT NOT NULL,
  PRIMARY KEY (name)
) ENGINE = InnoDB;

-- The webhook URLs that every event is posted to.
CREATE TABLE IF NOT EXISTS kiv.alerthooks (
  url VARBINARY(512) NOT NULL,
  provisioned TINYINT NOT NULL,
  PRIMARY KEY (url)
) ENGINE = InnoDB;

-- The state of each rule on each node. `seq` counts the state changes: a
-- change is written only over the row it was worked out from (seq as read,
-- under a row lock), so two servers of a cluster that see the same reading or
-- the same silence change the state once (the other's commit fails
-- certification, or finds the new seq, and it works the change out again).
CREATE TABLE IF NOT EXISTS kiv.alertstates (
  ruleName VARBINARY(64) NOT NULL,
  Nodename VARBINARY(255) NOT NULL,
  state VARBINARY(16) NOT NULL,
  since BIGINT NOT NULL,
  value DOUBLE NULL,
  valueTime BIGINT NOT NULL,
  seq BIGINT NOT NULL,
  changedAt BIGINT NOT NULL,
  PRIMARY KEY (ruleName, Nodename),
  KEY alertstates_changedAt (changedAt)
) ENGINE = InnoDB;

-- The history of state changes, one row each, written in the same
-- transaction as the state; `body` is the notification of a change to firing
-- or resolved (NULL for the others), sent with the same `eventKey` on every
-- retry. Trimmed with the readings when keepDays is set.
CREATE TABLE IF NOT EXISTS kiv.alertevents (
  eventKey VARBINARY(40) NOT NULL,
  ruleName VARBINARY(64) NOT NULL,
  Nodename VARBINARY(255) NOT NULL,
  seq BIGINT NOT NULL,
  state VARBINARY(16) NOT NULL,
  value DOUBLE NULL,
  eventTime BIGINT NOT NULL,
  createdAt BIGINT NOT NULL,
  body VARBINARY(4096) NULL,
  PRIMARY KEY (eventKey),
  UNIQUE KEY alertevents_change (ruleName, Nodename, seq),
  KEY alertevents_createdAt (createdAt)
) ENGINE = InnoDB;

-- The outbox: one row per notification and webhook still to be delivered,
-- written in the same transaction as the state change and deleted after a
-- 2xx reply. A server sends a row only after claiming it (`owner` and a
-- lease until `leaseUntil`, set by an update that only one server's commit
-- can win), and only the oldest row of its rule, node and webhook (`seq`), so
-- that each receiver gets the changes in order.
CREATE TABLE IF NOT EXISTS kiv.alertoutbox (
  eventKey VARBINARY(40) NOT NULL,
  url VARBINARY(512) NOT NULL,
  ruleName VARBINARY(64) NOT NULL,
  Nodename VARBINARY(255) NOT NULL,
  seq BIGINT NOT NULL,
  createdAt BIGINT NOT NULL,
  nextTry BIGINT NOT NULL,
  attempts INT NOT NULL,
  owner VARBINARY(128) NULL,
  leaseUntil BIGINT NOT NULL,
  PRIMARY KEY (eventKey, url),
  KEY alertoutbox_order (ruleName, Nodename, url, seq),
  KEY alertoutbox_nextTry (nextTry)
) ENGINE = InnoDB;

-- The archive (opt-in, `archiveAfterDays` in config.txt): readings older
-- than the archive age, moved out of kiv.nodedata into compact blocks, up to
-- 50,000 readings of one node and one UTC day per row (see
-- include/store/blocks.h for the format). `block` is what UNCOMPRESS()
-- reads: a JSON array of [time, id, airPressure, lumen, humidity], the first
-- reading whole and every later one as the difference to the one before; a
-- quantity whose `scale` is 0 or more holds its values times 10^scale, -1
-- the values themselves. The sums are the block's part of kiv.nodeagg (the
-- same exact decimals), so that deleting a block takes it out of the
-- aggregates without decoding it.
CREATE TABLE IF NOT EXISTS kiv.nodeblocks (
  Nodename VARBINARY(255) NOT NULL,
  firstTime BIGINT NOT NULL,
  lastTime BIGINT NOT NULL,
  readings INT NOT NULL,
  scaleAirPressure TINYINT NOT NULL,
  scaleLumen TINYINT NOT NULL,
  scaleHumidity TINYINT NOT NULL,
  sumAirPressure DECIMAL(65, 15) NOT NULL,
  sumLumen DECIMAL(65, 15) NOT NULL,
  sumHumidity DECIMAL(65, 15) NOT NULL,
  finest TINYINT NOT NULL DEFAULT 0,
  block LONGBLOB NOT NULL,
  PRIMARY KEY (Nodename, firstTime)
) ENGINE = InnoDB;

-- Every stored reading as a row, archived or not: the rows of kiv.nodedata
-- and the readings of every block, with the same columns. An outside reader
-- that should see the archived readings too reads this view instead of
-- kiv.nodedata (with the archive off, both hold the same).
CREATE OR REPLACE VIEW kiv.allreadings AS
SELECT id, receiveTime, Nodename, airPressure, lumen, humidity FROM kiv.nodedata
UNION ALL
SELECT CAST(SUM(r.i) OVER w AS SIGNED) AS id, CAST(SUM(r.t) OVER w AS SIGNED) AS receiveTime,
  b.Nodename,
  IF(b.scaleAirPressure < 0, r.a, SUM(r.a) OVER w / POW(10, b.scaleAirPressure)) AS airPressure,
  IF(b.scaleLumen < 0, r.l, SUM(r.l) OVER w / POW(10, b.scaleLumen)) AS lumen,
  IF(b.scaleHumidity < 0, r.h, SUM(r.h) OVER w / POW(10, b.scaleHumidity)) AS humidity
FROM kiv.nodeblocks b,
  JSON_TABLE(UNCOMPRESS(b.block), '$[*]' COLUMNS (
    n FOR ORDINALITY, t BIGINT PATH '$[0]', i BIGINT PATH '$[1]',
    a DOUBLE PATH '$[2]', l DOUBLE PATH '$[3]', h DOUBLE PATH '$[4]')) AS r
WINDOW w AS (PARTITION BY b.Nodename, b.firstTime ORDER BY r.n);
