-- Findings, alerts and incidents with IPv6 hosts, for a database whose x_na_an, x_na_al and
-- x_na_inc were created without src6/dst6, and exclusions wide enough for an IPv6 prefix. Until
-- it has run, the daemon detects and stores IPv4 anomalies as before and logs that it cannot
-- store IPv6 ones. `velmctl schema upgrade` does the same.
--
--   mariadb <database> < sql/upgrade-anomaly-ipv6.sql
--
-- Running it again changes nothing.

ALTER TABLE x_na_an ADD COLUMN IF NOT EXISTS src6 VARBINARY(16) NOT NULL DEFAULT '' AFTER dst,
  ADD COLUMN IF NOT EXISTS dst6 VARBINARY(16) NOT NULL DEFAULT '' AFTER src6;
ALTER TABLE x_na_al ADD COLUMN IF NOT EXISTS src6 VARBINARY(16) NOT NULL DEFAULT '' AFTER dst,
  ADD COLUMN IF NOT EXISTS dst6 VARBINARY(16) NOT NULL DEFAULT '' AFTER src6;
ALTER TABLE x_na_inc ADD COLUMN IF NOT EXISTS src6 VARBINARY(16) NOT NULL DEFAULT '' AFTER dst,
  ADD COLUMN IF NOT EXISTS dst6 VARBINARY(16) NOT NULL DEFAULT '' AFTER src6;
ALTER TABLE x_na_ign MODIFY COLUMN src VARCHAR(64) NOT NULL DEFAULT '*',
  MODIFY COLUMN dst VARCHAR(64) NOT NULL DEFAULT '*';

-- repeat count of one finding with IPv6 hosts
CREATE INDEX IF NOT EXISTS i_finding6 ON x_na_an (cid, na, nas, src6, dst6);
-- incident of an IPv6 address pair
CREATE INDEX IF NOT EXISTS i_addr6 ON x_na_inc (src6, dst6);

INSERT INTO x_schema (id, version, changed) VALUES (1, 4, UNIX_TIMESTAMP())
  ON DUPLICATE KEY UPDATE version = GREATEST(version, 4), changed = UNIX_TIMESTAMP();
