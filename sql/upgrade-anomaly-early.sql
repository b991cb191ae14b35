-- The mark of early findings, for a database whose x_na_an was created without it. Until it has
-- run, the daemon detects and stores every finding as before, logs that it cannot store early ones
-- and correlates at its periodic pass only. `velmctl schema upgrade` does the same.
--
--   mariadb <database> < sql/upgrade-anomaly-early.sql
--
-- Running it again changes nothing.

ALTER TABLE x_na_an ADD COLUMN IF NOT EXISTS early TINYINT UNSIGNED NOT NULL DEFAULT 0 AFTER id_inc;

-- early findings waiting for correlation, looked for every second
CREATE INDEX IF NOT EXISTS i_early ON x_na_an (early, id_al);

INSERT INTO x_schema (id, version, changed) VALUES (1, 5, UNIX_TIMESTAMP())
  ON DUPLICATE KEY UPDATE version = GREATEST(version, 5), changed = UNIX_TIMESTAMP();
