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
