-- Velmora (velmd) configuration, registry and result tables.
--
-- Load into the database of the daemon (the loader selects it, this file never names one):
--   mariadb <database> < sql/schema.sql
-- Every statement is CREATE TABLE IF NOT EXISTS (and one INSERT IGNORE of the schema version), so
-- loading the file again changes nothing.
-- The flow tables (h/d/w/m...) and the aggregation work tables (t<unit>_agg...) are created by the
-- daemon itself and are not part of this file.
--
-- Conventions used throughout:
--   * IPv4 addresses are INT UNSIGNED in host order (first octet most significant), except the
--     dotted-text columns x_device.ip and x_fwdr.ip, which the daemon parses with inet_aton.
--   * Times are signed 32-bit seconds since the epoch (INT), the type of st in the flow tables.
--   * Byte and packet amounts are BIGINT UNSIGNED.
--   * Every column a front end may leave out has a default, so a partial INSERT works under strict
--     SQL modes. NULL is reserved for x_na_an.id_al/id_inc ("not yet correlated") and
--     x_filterr.param ("no modification").
--   * MyISAM throughout: the aggregation process checks, repairs and optimises the x_ tables with
--     CHECK/REPAIR/OPTIMIZE TABLE every ten minutes, which suits MyISAM (InnoDB cannot REPAIR and
--     rebuilds the whole table on OPTIMIZE), and no statement needs transactions.
--   * utf8mb4 throughout so that names entered by the front end survive. Key columns stay well
--     inside the 1000-byte key limit of MyISAM.

-- Collectors: one row per collector (a set of devices exporting to one UDP port of one unit).
-- The master starts one worker per distinct port and one data and aggregation process per
-- distinct id_db of the enabled rows of its unit. enabled > 1 is a countdown: the master
-- decrements it every supervision pass and the row is served once it reaches 1.
-- Automatically created collectors set only id_unit, id_db, name, enabled, port, nh, nd, nw:
-- everything else comes from the defaults below. Empty formats are replaced by the data process
-- with its default column lists on first use.
CREATE TABLE IF NOT EXISTS x_coll (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_unit INT NOT NULL DEFAULT 0,
  id_db INT NOT NULL DEFAULT 0,
  enabled INT NOT NULL DEFAULT 1,
  port SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  name VARCHAR(128) NOT NULL DEFAULT '',
  id_fwd INT NOT NULL DEFAULT 0 COMMENT 'x_fwdr.id_fwd of the forwarding targets, 0 = none',
  id_flt INT NOT NULL DEFAULT 0 COMMENT 'x_filterr.fid of the filter rules, 0 = none',
  fh VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'hourly table columns, comma-separated tokens',
  fd VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'daily table columns',
  fw VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'weekly table columns',
  fm VARCHAR(255) NOT NULL DEFAULT '' COMMENT 'monthly table columns',
  ctime INT NOT NULL DEFAULT 0 COMMENT 'non-zero: correct flow times against the clock',
  icompress INT NOT NULL DEFAULT 0 COMMENT 'non-zero: PACK_KEYS=1 on new flow tables',
  part INT NOT NULL DEFAULT 0 COMMENT 'partitioning mode of new flow tables, 0 = none',
  nh INT NOT NULL DEFAULT 24 COMMENT 'hourly tables kept',
  nd INT NOT NULL DEFAULT 8 COMMENT 'daily tables kept and produced, 0 = none',
  nw INT NOT NULL DEFAULT 2 COMMENT 'weekly tables kept and produced, 0 = none',
  nm INT NOT NULL DEFAULT 2 COMMENT 'monthly tables kept and produced, 0 = none',
  sd INT NOT NULL DEFAULT 3600 COMMENT 'daily row step: 600, 1800 or 3600 s',
  sw INT NOT NULL DEFAULT 86400 COMMENT 'weekly row step: 21600, 43200 or 86400 s',
  sm INT NOT NULL DEFAULT 86400 COMMENT 'monthly row step: 43200 or 86400 s',
  rfd DOUBLE NOT NULL DEFAULT 3 COMMENT 'percent of bytes small daily rows may carry when dropped, <0 = keep all',
  rfw DOUBLE NOT NULL DEFAULT 0.5 COMMENT 'the same for weekly rows',
  rfm DOUBLE NOT NULL DEFAULT 0.5 COMMENT 'the same for monthly rows',
  PRIMARY KEY (id),
  -- supervision (distinct port / id_db of enabled rows) and the per-port reload of a worker
  KEY i_unit_enabled_port (id_unit, enabled, port),
  -- per-database reloads of the data and aggregation processes
  KEY i_unit_db (id_unit, id_db, enabled)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Exporting devices. ip is the dotted address the device exports from. Rows whose ip is not a
-- dotted IPv4 address are ignored. sampling_rate multiplies the counts of every flow. With
-- resampling_rate N only one flow in N is kept and its counts are multiplied by N (1 = off).
-- autocoll = '1' lets the master create a collector when the device exports to an unused port.
CREATE TABLE IF NOT EXISTS x_device (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  ip VARCHAR(64) NOT NULL DEFAULT '',
  name VARCHAR(64) NOT NULL DEFAULT '',
  sampling_rate INT NOT NULL DEFAULT 1,
  resampling_rate INT NOT NULL DEFAULT 1,
  autocoll CHAR(1) NOT NULL DEFAULT '0',
  PRIMARY KEY (id),
  KEY i_autocoll (autocoll)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Which devices a collector accepts datagrams from (x_coll.id, x_device.id).
CREATE TABLE IF NOT EXISTS x_devcoll (
  id_c INT UNSIGNED NOT NULL DEFAULT 0,
  id_d INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id_c, id_d),
  KEY i_id_d (id_d)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Forwarding targets: every row of a forwarder (id_fwd, named by x_coll.id_fwd) receives a copy
-- of each datagram the collector accepts. ip is dotted text. spoof non-zero sends the copy with the
-- source address and port of the exporter.
CREATE TABLE IF NOT EXISTS x_fwdr (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_fwd INT NOT NULL DEFAULT 0,
  ip VARCHAR(64) NOT NULL DEFAULT '',
  port SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  spoof INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY i_id_fwd (id_fwd)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Filter rules: the rules of one filter (fid, named by x_coll.id_flt), applied in (prio, id)
-- order. cond and param are lists such as protoA6,dpL80I443. action is allow, deny or modify.
-- A NULL in id, type, prio, cond or action stops the worker, so only param may be NULL.
CREATE TABLE IF NOT EXISTS x_filterr (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  fid INT NOT NULL DEFAULT 0,
  type VARCHAR(16) NOT NULL DEFAULT 'in',
  prio INT NOT NULL DEFAULT 0,
  cond TEXT NOT NULL DEFAULT '',
  action VARCHAR(16) NOT NULL DEFAULT 'allow',
  param TEXT NULL DEFAULT NULL,
  PRIMARY KEY (id),
  KEY i_fid (fid)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- User-defined applications. A flow matching one of its rules gets the application id
-- 300000 + id. Only rows with valid = 1 and enable = 1 are used.
CREATE TABLE IF NOT EXISTS x_app (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  name VARCHAR(64) NOT NULL DEFAULT '',
  valid TINYINT NOT NULL DEFAULT 1,
  `enable` TINYINT NOT NULL DEFAULT 1,
  PRIMARY KEY (id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Rules of an application (id_app = x_app.id). Each pair of bounds is an inclusive range. A high
-- bound of 0 means "equal to the low bound" and 0..0 means any value. proto 0 = any protocol.
-- Rules are tried by ascending prio.
CREATE TABLE IF NOT EXISTS x_appr (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  id_app INT UNSIGNED NOT NULL DEFAULT 0,
  proto TINYINT UNSIGNED NOT NULL DEFAULT 0,
  sipl INT UNSIGNED NOT NULL DEFAULT 0,
  siph INT UNSIGNED NOT NULL DEFAULT 0,
  dipl INT UNSIGNED NOT NULL DEFAULT 0,
  diph INT UNSIGNED NOT NULL DEFAULT 0,
  spl SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  sph SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  dpl SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  dph SMALLINT UNSIGNED NOT NULL DEFAULT 0,
  prio INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY i_id_app (id_app)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Runtime statistics: one row per (statistics id, counter name), overwritten in place by every
-- publication (REPLACE), access = server time of the last update. Ids: u<unit> for the master,
-- u<unit>_w<port>, u<unit>_d<db>, u<unit>_a<db>, u<unit>_n<unit> for the children, c<collector>
-- for per-collector counters.
CREATE TABLE IF NOT EXISTS x_stat (
  id VARCHAR(32) NOT NULL,
  name VARCHAR(64) NOT NULL,
  value VARCHAR(255) NOT NULL DEFAULT '',
  access DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (id, name)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Registry of the flow tables: one row per table, rewritten whole (REPLACE) when a table is
-- created or found. flag: 'A', 'C', 'B' for the previous, current and next hourly table of a
-- collector, 'W' for an hourly table found unregistered, empty otherwise (only those are aggregated
-- or dropped by age). agg_c lists the source tables already aggregated into the table. agg_w is
-- empty unless an aggregation into it is unfinished, and then holds the condition selecting the
-- rows it added. The name compares case-sensitively, like the table names it mirrors.
-- Locked with LOCK TABLES ... WRITE while the rows of a separate data database are mirrored here.
CREATE TABLE IF NOT EXISTS x_table (
  name VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  id_db INT NOT NULL DEFAULT 0,
  field TEXT NOT NULL DEFAULT '',
  flag CHAR(1) NOT NULL DEFAULT '',
  agg_c TEXT NOT NULL DEFAULT '',
  agg_w TEXT NOT NULL DEFAULT '',
  st INT NOT NULL DEFAULT 0,
  et INT NOT NULL DEFAULT 0,
  PRIMARY KEY (name),
  KEY i_id_db (id_db)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Per-minute utilization history: bytes (t = 'b') or packets (t = 'p') stored for a collector in
-- the minute starting at dt. Each publication adds a row with its increment, so the amount of a
-- minute is sum(v). Pruned to the last util_history seconds (velmd.conf, about six hours by
-- default) plus the two busiest minutes per collector.
CREATE TABLE IF NOT EXISTS x_util (
  cid INT UNSIGNED NOT NULL DEFAULT 0,
  dt INT NOT NULL DEFAULT 0,
  t CHAR(1) NOT NULL DEFAULT 'b',
  v BIGINT UNSIGNED NOT NULL DEFAULT 0,
  -- per-collector maxima and pruning (cid, t fixed, dt ordered / ranged)
  KEY i_cid_t_dt (cid, t, dt),
  -- a collector's graph over a range: both kinds in time order, read from the index alone
  KEY i_cid_dt (cid, dt, t, v),
  -- the global age limit
  KEY i_dt (dt)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Anomaly detection settings: one row per collector and anomaly type (na) that is switched on,
-- with the detector parameters p0..p9 and the severity thresholds for internal (i_*) and
-- external (e_*) anomalies: critical, urgent, important, warning, info. A negative threshold is
-- not set. The default leaves every threshold unset (a NULL would read as 0, which matches every
-- anomaly).
CREATE TABLE IF NOT EXISTS x_na_cfg (
  cid INT UNSIGNED NOT NULL,
  na INT NOT NULL,
  p0 DOUBLE NOT NULL DEFAULT 0,
  p1 DOUBLE NOT NULL DEFAULT 0,
  p2 DOUBLE NOT NULL DEFAULT 0,
  p3 DOUBLE NOT NULL DEFAULT 0,
  p4 DOUBLE NOT NULL DEFAULT 0,
  p5 DOUBLE NOT NULL DEFAULT 0,
  p6 DOUBLE NOT NULL DEFAULT 0,
  p7 DOUBLE NOT NULL DEFAULT 0,
  p8 DOUBLE NOT NULL DEFAULT 0,
  p9 DOUBLE NOT NULL DEFAULT 0,
  i_cri DOUBLE NOT NULL DEFAULT -1,
  i_urg DOUBLE NOT NULL DEFAULT -1,
  i_imp DOUBLE NOT NULL DEFAULT -1,
  i_war DOUBLE NOT NULL DEFAULT -1,
  i_inf DOUBLE NOT NULL DEFAULT -1,
  e_cri DOUBLE NOT NULL DEFAULT -1,
  e_urg DOUBLE NOT NULL DEFAULT -1,
  e_imp DOUBLE NOT NULL DEFAULT -1,
  e_war DOUBLE NOT NULL DEFAULT -1,
  e_inf DOUBLE NOT NULL DEFAULT -1,
  -- one row per (collector, type): the detectors and the severity lookup must see the same row
  PRIMARY KEY (cid, na)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Anomaly findings of the detectors (na type, nas sub-type, srct/dstt 0 = no address, 1 = one
-- IPv4 host in src/dst, 2 = one IPv6 host in src6/dst6 with src/dst 0; prb probability 0..1,
-- p0..p9 detector details). id_al NULL = not yet correlated,
-- 0 = below every severity threshold (removed after a day), otherwise the alert holding it.
-- id_inc NULL until the row belongs to an incident.
CREATE TABLE IF NOT EXISTS x_na_an (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  cid INT UNSIGNED NOT NULL DEFAULT 0,
  dt INT NOT NULL DEFAULT 0,
  na TINYINT UNSIGNED NOT NULL DEFAULT 0,
  nas TINYINT UNSIGNED NOT NULL DEFAULT 0,
  srct TINYINT UNSIGNED NOT NULL DEFAULT 0,
  src INT UNSIGNED NOT NULL DEFAULT 0,
  dstt TINYINT UNSIGNED NOT NULL DEFAULT 0,
  dst INT UNSIGNED NOT NULL DEFAULT 0,
  src6 VARBINARY(16) NOT NULL DEFAULT '',
  dst6 VARBINARY(16) NOT NULL DEFAULT '',
  prb DOUBLE NOT NULL DEFAULT 0,
  p0 VARCHAR(64) NOT NULL DEFAULT '',
  p1 VARCHAR(64) NOT NULL DEFAULT '',
  p2 VARCHAR(64) NOT NULL DEFAULT '',
  p3 VARCHAR(64) NOT NULL DEFAULT '',
  p4 VARCHAR(64) NOT NULL DEFAULT '',
  p5 VARCHAR(64) NOT NULL DEFAULT '',
  p6 VARCHAR(64) NOT NULL DEFAULT '',
  p7 VARCHAR(64) NOT NULL DEFAULT '',
  p8 VARCHAR(64) NOT NULL DEFAULT '',
  p9 VARCHAR(64) NOT NULL DEFAULT '',
  id_al INT UNSIGNED NULL DEFAULT NULL,
  id_inc INT UNSIGNED NULL DEFAULT NULL,
  -- 0 a finding of the per-minute evaluation; 1 an early finding of the fast flood path, counted over
  -- its short window; 2 an early finding its minute's evaluation has since completed in place
  early TINYINT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  -- the correlation queue of a collector, read in (na, dt) order
  KEY i_queue (cid, id_al, na, dt),
  -- early findings waiting for correlation, looked for every second
  KEY i_early (early, id_al),
  -- repeat count of one finding (collector, type, sub-type, source, destination)
  KEY i_finding (cid, na, nas, srct, src, dstt, dst),
  -- the same of a finding with IPv6 hosts
  KEY i_finding6 (cid, na, nas, src6, dst6),
  -- age-out of rows without alert and the backlog guard
  KEY i_al_dt (id_al, dt),
  -- rows of an incident (cleaning, start-time recomputation) and the backlog guard
  KEY i_inc_dt (id_inc, dt)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Exclusions: findings matching a row are not stored. cid, na, nas, srct, src, dstt, dst each hold
-- a number or a text starting with '*' (any value, the default); src and dst may also hold an IPv6
-- address or prefix ('2001:db8::/32'), which matches the IPv6 host of a finding. et is the expiry
-- time, 0 = never.
-- expired rows are deleted by the data processes.
CREATE TABLE IF NOT EXISTS x_na_ign (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  cid VARCHAR(16) NOT NULL DEFAULT '*',
  na VARCHAR(16) NOT NULL DEFAULT '*',
  nas VARCHAR(16) NOT NULL DEFAULT '*',
  srct VARCHAR(16) NOT NULL DEFAULT '*',
  src VARCHAR(64) NOT NULL DEFAULT '*',
  dstt VARCHAR(16) NOT NULL DEFAULT '*',
  dst VARCHAR(64) NOT NULL DEFAULT '*',
  et INT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY i_cid (cid)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Alerts: repeated findings of one type and sub-type between one source and one destination of
-- one collector, st..et the earliest and latest finding, prb the highest probability, severity
-- 1 (info) .. 5 (critical), internal 1 = internal, 2 = external, id_inc the incident holding it.
CREATE TABLE IF NOT EXISTS x_na_al (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  cid INT UNSIGNED NOT NULL DEFAULT 0,
  st INT NOT NULL DEFAULT 0,
  et INT NOT NULL DEFAULT 0,
  na TINYINT UNSIGNED NOT NULL DEFAULT 0,
  nas TINYINT UNSIGNED NOT NULL DEFAULT 0,
  srct TINYINT UNSIGNED NOT NULL DEFAULT 0,
  src INT UNSIGNED NOT NULL DEFAULT 0,
  dstt TINYINT UNSIGNED NOT NULL DEFAULT 0,
  dst INT UNSIGNED NOT NULL DEFAULT 0,
  src6 VARBINARY(16) NOT NULL DEFAULT '',
  dst6 VARBINARY(16) NOT NULL DEFAULT '',
  prb DOUBLE NOT NULL DEFAULT 0,
  severity TINYINT UNSIGNED NOT NULL DEFAULT 0,
  internal TINYINT UNSIGNED NOT NULL DEFAULT 2,
  id_inc INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  -- alerts of an incident: lookup, cleaning and start-time recomputation
  KEY i_inc_et (id_inc, et)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Incidents: all alerts between one source and one destination, of any type and collector.
-- state is 'new' when created and may be changed by the front end. 'archive' keeps the incident and its
-- alerts and findings forever, every other state is removed after its retention.
CREATE TABLE IF NOT EXISTS x_na_inc (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  st INT NOT NULL DEFAULT 0,
  et INT NOT NULL DEFAULT 0,
  srct TINYINT UNSIGNED NOT NULL DEFAULT 0,
  src INT UNSIGNED NOT NULL DEFAULT 0,
  dstt TINYINT UNSIGNED NOT NULL DEFAULT 0,
  dst INT UNSIGNED NOT NULL DEFAULT 0,
  src6 VARBINARY(16) NOT NULL DEFAULT '',
  dst6 VARBINARY(16) NOT NULL DEFAULT '',
  severity TINYINT UNSIGNED NOT NULL DEFAULT 0,
  internal TINYINT UNSIGNED NOT NULL DEFAULT 2,
  state VARCHAR(32) NOT NULL DEFAULT 'new',
  PRIMARY KEY (id),
  -- incident of an address pair
  KEY i_addr (src, dst, srct, dstt),
  -- incident of an IPv6 address pair
  KEY i_addr6 (src6, dst6),
  -- retention by state
  KEY i_state_et (state, et),
  KEY i_state_st (state, st)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Anomaly options. Per collector (cid), opt 'internal_network': v2 is an SQL condition over the
-- x_na_an columns that marks a finding as internal. Global (cid 0, type 0), opt 'clean_new' and
-- 'clean_other': v1 is the retention in days of incidents in state 'new' and in other states.
CREATE TABLE IF NOT EXISTS x_na_opt (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  cid INT UNSIGNED NOT NULL DEFAULT 0,
  type INT NOT NULL DEFAULT 0,
  opt VARCHAR(64) NOT NULL DEFAULT '',
  v1 VARCHAR(255) NOT NULL DEFAULT '',
  v2 TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY i_cid_opt (cid, opt, type)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The version of these tables that the database holds (one row, id 1). velmctl schema upgrade
-- raises it after bringing an older database up to this file; the daemon warns at start when it
-- is older than the daemon needs. A database created from this file starts at its version.
CREATE TABLE IF NOT EXISTS x_schema (
  id TINYINT UNSIGNED NOT NULL DEFAULT 1,
  version INT NOT NULL DEFAULT 0,
  changed INT NOT NULL DEFAULT 0 COMMENT 'epoch seconds of the last upgrade, 0 = created so',
  PRIMARY KEY (id)
) ENGINE=MyISAM DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT IGNORE INTO x_schema (id, version) VALUES (1, 5);
