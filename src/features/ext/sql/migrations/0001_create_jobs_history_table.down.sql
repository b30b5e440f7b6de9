DROP INDEX IF EXISTS idx_jobs_history_time_started;
DROP INDEX IF EXISTS idx_jobs_history_time_finished;
DROP INDEX IF EXISTS idx_jobs_history_status;
DROP INDEX IF EXISTS idx_jobs_history_extension_name;
DROP INDEX IF EXISTS idx_jobs_history_media_type;
DROP TABLE IF EXISTS jobs_history;
