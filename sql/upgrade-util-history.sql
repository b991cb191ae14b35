-- The index of x_util that serves a collector's graph over a range (cid, dt BETWEEN ..) from the
-- index alone, for a database created before it. It matters once util_history (velmd.conf) keeps
-- days of per-minute history: without it a 24-hour graph reads every x_util row of the collector.
--
--   mariadb <database> < sql/upgrade-util-history.sql
--
-- velmctl schema upgrade adds the same index and records the schema version. Running this again
-- changes nothing. On MyISAM the statement rebuilds the table's indexes; the daemon may keep
-- running (its statements wait for the table lock meanwhile).

CREATE INDEX IF NOT EXISTS i_cid_dt ON x_util (cid, dt, t, v);
