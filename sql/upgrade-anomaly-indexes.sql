-- Indexes of the anomaly tables for a database whose x_na_an, x_na_al and x_na_inc were created
-- without them (by an earlier schema or by the management front end). Without them every finding
-- the network anomalies process correlates scans these tables several times, and a pass falls
-- behind the detectors once the tables hold a few hundred thousand rows.
--
--   mariadb <database> < sql/upgrade-anomaly-indexes.sql
--
-- Running it again changes nothing: an index that already exists under its name is left as it is.
-- On MyISAM each statement rebuilds the table's indexes, which takes a while on large tables; the
-- daemon may keep running (its statements wait for the table lock meanwhile).

-- the correlation queue of a collector, read in (na, dt) order
CREATE INDEX IF NOT EXISTS i_queue ON x_na_an (cid, id_al, na, dt);
-- repeat count of one finding (collector, type, sub-type, source, destination)
CREATE INDEX IF NOT EXISTS i_finding ON x_na_an (cid, na, nas, srct, src, dstt, dst);
-- age-out of rows without alert and the backlog guard
CREATE INDEX IF NOT EXISTS i_al_dt ON x_na_an (id_al, dt);
-- rows of an incident (cleaning, start-time recomputation) and the backlog guard
CREATE INDEX IF NOT EXISTS i_inc_dt ON x_na_an (id_inc, dt);

-- alerts of an incident: lookup, cleaning and start-time recomputation
CREATE INDEX IF NOT EXISTS i_inc_et ON x_na_al (id_inc, et);

-- incident of an address pair
CREATE INDEX IF NOT EXISTS i_addr ON x_na_inc (src, dst, srct, dstt);
-- retention by state
CREATE INDEX IF NOT EXISTS i_state_et ON x_na_inc (state, et);
CREATE INDEX IF NOT EXISTS i_state_st ON x_na_inc (state, st);
