DROP INDEX IF EXISTS idx_debug_traces_job_id;
DROP INDEX IF EXISTS idx_debug_traces_timestamp;
DROP INDEX IF EXISTS idx_debug_traces_extension_name;
DROP INDEX IF EXISTS idx_debug_traces_event_json_type;
DROP INDEX IF EXISTS idx_debug_traces_event_json_severity;
DROP TABLE IF EXISTS debug_traces;
