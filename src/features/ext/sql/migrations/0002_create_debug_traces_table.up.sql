CREATE TABLE IF NOT EXISTS debug_traces (
    id TEXT NOT NULL PRIMARY KEY,
    timestamp TIMESTAMP NOT NULL,
    job_id TEXT NOT NULL,
    input_file_path TEXT NOT NULL,
    extension_name TEXT,
    event JSON NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_debug_traces_job_id ON debug_traces (job_id);
CREATE INDEX IF NOT EXISTS idx_debug_traces_timestamp ON debug_traces (timestamp);
CREATE INDEX IF NOT EXISTS idx_debug_traces_job_timestamp_id ON debug_traces (job_id, timestamp, id);
CREATE INDEX IF NOT EXISTS idx_debug_traces_extension_name ON debug_traces (extension_name);
CREATE INDEX IF NOT EXISTS idx_debug_traces_event_json_type ON debug_traces (json_extract(event, '$.type'));
CREATE INDEX IF NOT EXISTS idx_debug_traces_event_json_severity ON debug_traces (json_extract(event, '$.entry.level'));
