CREATE TABLE IF NOT EXISTS jobs_history (
    id TEXT NOT NULL PRIMARY KEY,
    media_presets_global TEXT NOT NULL,
    media_presets_override TEXT,
    time_started TIMESTAMP NOT NULL,
    time_finished TIMESTAMP NOT NULL,
    status TEXT NOT NULL,
    error_details TEXT,
    extension_name TEXT NOT NULL,
    media_type TEXT NOT NULL,
    input_file_path TEXT NOT NULL,
    input_file_size_bytes INTEGER NOT NULL,
    output_file_path TEXT,
    output_file_size_bytes INTEGER
);

CREATE INDEX IF NOT EXISTS idx_jobs_history_time_started ON jobs_history (time_started);
CREATE INDEX IF NOT EXISTS idx_jobs_history_time_finished ON jobs_history (time_finished);
CREATE INDEX IF NOT EXISTS idx_jobs_history_status ON jobs_history (status);
CREATE INDEX IF NOT EXISTS idx_jobs_history_extension_name ON jobs_history (extension_name);
CREATE INDEX IF NOT EXISTS idx_jobs_history_media_type ON jobs_history (media_type);
